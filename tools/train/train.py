"""Trains the enhancement network on pairs mixed on the fly, within a wall-clock or step budget.

    python -m tools.train.train --config tools/train/config.json --data data --run runs/speech16k

Checkpoints go to RUN/checkpoint.pt every few minutes and at the end; a new
start with the same RUN resumes from there (weights, averaged weights,
optimiser, step, elapsed time, mixing position), so an interrupted run loses
at most the minutes since the last checkpoint. The learning rate follows the
elapsed share of the budget (warm-up, then a cosine to a small floor), so a
resumed run continues the same schedule. A run longer than one sitting is
stopped with SIGINT or SIGTERM (a checkpoint is written), its RUN folder kept
(committed, for a run that goes on on another machine) and started again with
the same command; `--minutes` may raise the budget of a resumed run.

With "steps" in the settings the budget is that many steps instead of minutes:
the schedule follows the share of the steps done, so a run that shares its
machine, or moves to a faster or slower one, still follows the same schedule
step by step.

With "tune_minutes" set, the weight average is scored every so many minutes of
training on the first "tune_clips" mixtures per SNR of the tuning mixtures
(DATA/tune_mix: SI-SDR gain, PESQ, STOI); the log gets a "tune" record and the
time spent does not count against the budget. The held-out mixtures are never
scored here: they are for the one evaluation of the chosen model.
("heldout_minutes" and "heldout_clips", the names of earlier settings, mean the
same.)

"augment" switches on the mixer's augmentations (voices, microphones, codecs,
clipping, levels, rooms, noises: tools/train/augment.py), each with `true` for
its defaults or a dict of settings; "loader_workers" (1 when absent) mixing
processes feed the steps.
"""
from __future__ import annotations

import argparse
import copy
import ctypes
import json
import math
import os
import signal
import time
from dataclasses import asdict
from pathlib import Path

# PyTorch's OpenMP threads wait for each other at the end of every parallel operation; by default they
# spin while they wait. On a machine shared with other work (and two runs started from one shell share
# one scheduling group), a waiting thread spins on a core its peer needs: one step of the 48 kHz network
# at 6 threads, two processes in one session beside other jobs, took 8-38 s spinning and 1.8-2.5 s
# sleeping instead (alone on idle cores spinning is faster: 0.43 s against 1.25 s). Set before torch
# loads OpenMP; OMP_WAIT_POLICY=ACTIVE in the environment keeps spinning for a machine of one's own.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np  # noqa: E402
import torch  # noqa: E402

from . import augment
from .kernels import compressed_spectral_loss
from .mixing import (OPTIONS as MIXING_OPTIONS, TRAIN_SPLIT, TUNE_MIX, Mixer, cache_path, load_rooms,
                     load_set)
from .network import EnhancementNet, NetConfig, checkpoint_weights
from .perceptual import PerceptualQuality
from .progress import mix_scores


# Every setting of the "training" block; anything else is a typing slip that would otherwise be
# silently ignored (a key one level too high trains a different run than the one intended).
TRAINING_KEYS = frozenset({
    "minutes", "steps", "threads", "seed", "batch", "seconds", "learning_rate", "final_learning_rate", "warmup",
    "weight_decay", "clip", "ema", "si_sdr_weight", "checkpoint_minutes", "norm_init_batches",
    "under_estimate_weight", "under_estimate_start", "extra_weights_by_presence", "over_estimate_weight",
    "heldout_minutes", "heldout_clips", "tune_minutes", "tune_clips", "perceptual_weight", "perceptual_raw",
    "snr_range", "augment", "loader_workers", *MIXING_OPTIONS,
})


def check_config(config: dict) -> None:
    unknown = sorted(set(config) - {"network", "training"}) + sorted(set(config.get("training", {})) - TRAINING_KEYS)
    if unknown:
        raise SystemExit(f"unknown settings in the configuration: {', '.join(unknown)}")
    try:
        augment.settings(config.get("training", {}).get("augment"))
    except ValueError as error:
        raise SystemExit(f"the configuration's augment settings: {error}") from None


class MixStream(torch.utils.data.IterableDataset):
    def __init__(self, data: Path, seconds: float, batch: int, seed: int, mixing: dict, cache: Path | None = None):
        self.data, self.seconds, self.batch, self.seed = data, seconds, batch, seed
        self.mixing = mixing  # keyword options of Mixer
        self.cache = cache or data / "cache"  # where the decoded corpus is kept (load_set)

    def sets(self):
        """The training speech and noise, decoded into the cache first if they are not there yet (the
        trainer calls this once before its mixing processes start, so they never build it twice)."""
        return (load_set(self.data, "speech", TRAIN_SPLIT, cache_path(self.cache, "speech")),
                load_set(self.data, "noise", TRAIN_SPLIT, cache_path(self.cache, "noise")))

    def __iter__(self):
        speech, noise = self.sets()
        worker = torch.utils.data.get_worker_info()
        # Each mixing process its own stream of examples (the first one the stream of a single process).
        seed = self.seed + (0 if worker is None else 7919 * worker.id)
        mixer = Mixer(speech, noise, self.seconds, seed, rooms=load_rooms(self.data), **self.mixing)
        while True:
            noisy, clean, band_limit = mixer.batch(self.batch)
            yield torch.from_numpy(noisy), torch.from_numpy(clean), torch.from_numpy(band_limit)


def speech_presence(speech: torch.Tensor, noise: torch.Tensor) -> torch.Tensor:
    """Per time-frequency cell the speech's share of the power, |S|² / (|S|² + |N|²): near 1 where
    speech dominates the cell, near 0 where the noise does."""
    s, n = speech.abs().square(), noise.abs().square()
    return s / (s + n + 1e-12)


def spectral_loss(est: torch.Tensor, ref: torch.Tensor, under: float = 0.0, over: float = 0.0,
                  noise: torch.Tensor | None = None) -> torch.Tensor:
    """under: extra weight on compressed magnitudes below the reference's (speech taken away); over:
    on those above it (noise left in). With the noise's spectra each cell gets the weight on speech
    taken away in proportion to the speech's share of its power, that on noise left in in proportion
    to the noise's share."""
    presence = None if noise is None or (under == 0 and over == 0) else speech_presence(ref, noise)
    return compressed_spectral_loss(est, ref, under, over, presence=presence)


def multires_loss(est: torch.Tensor, ref: torch.Tensor, under: float = 0.0, over: float = 0.0,
                  rate: int = 16000, noise: torch.Tensor | None = None) -> torch.Tensor:
    """At 16 kHz windows of 256, 512 and 1024 samples; at other rates the same durations. noise: the
    signal that was added to ref (for the cells' speech presence), or None."""
    total = est.new_zeros(())
    for n in (256 * rate // 16000, 512 * rate // 16000, 1024 * rate // 16000):
        window = torch.hann_window(n)
        norm = float(window.square().sum().sqrt())  # unit-level signals give unit-level bins at every size
        se = torch.stft(est, n, n // 4, window=window, return_complex=True) / norm
        sr = torch.stft(ref, n, n // 4, window=window, return_complex=True) / norm
        sn = None if noise is None else torch.stft(noise, n, n // 4, window=window, return_complex=True) / norm
        total = total + spectral_loss(se, sr, under, over, sn)
    return total / 3


def neg_si_sdr(est: torch.Tensor, ref: torch.Tensor) -> torch.Tensor:
    """Mean negative SI-SDR in dB over the examples that carry speech."""
    est = est - est.mean(-1, keepdim=True)
    ref = ref - ref.mean(-1, keepdim=True)
    energy = ref.square().sum(-1)
    keep = energy > 1e-6
    if not bool(keep.any()):
        return est.new_zeros(())
    est, ref, energy = est[keep], ref[keep], energy[keep]
    target = ref * ((est * ref).sum(-1) / energy).unsqueeze(-1)
    ratio = target.square().sum(-1) / ((est - target).square().sum(-1) + 1e-8)
    return -(10 * torch.log10(ratio + 1e-8)).mean()


def band_mask(cfg: NetConfig, band_limit: torch.Tensor | None) -> torch.Tensor | None:
    """1 for the bins at or below each example's band limit, 0 above: (batch, 1, bins); None when
    every example is full band."""
    if band_limit is None:
        return None
    freqs = torch.arange(cfg.num_bins) * (cfg.sample_rate / cfg.fft_size)
    mask = (freqs[None, :] <= band_limit[:, None] + 0.5 * cfg.sample_rate / cfg.fft_size).to(torch.float32)
    return None if bool(mask.all()) else mask[:, None, :]


def band_limited(x: torch.Tensor, band_limit: torch.Tensor, rate: int) -> torch.Tensor:
    """Each example of x [batch, samples] with its spectrum above its band limit removed (zero phase)."""
    spectrum = torch.fft.rfft(x)
    freqs = torch.fft.rfftfreq(x.shape[-1], 1 / rate)
    return torch.fft.irfft(spectrum * (freqs[None, :] <= band_limit[:, None]), n=x.shape[-1])


def losses(net: EnhancementNet, noisy: torch.Tensor, clean: torch.Tensor, si_weight: float, under: float = 0.0,
           band_limit: torch.Tensor | None = None, over: float = 0.0, by_presence: bool = False,
           perceptual: PerceptualQuality | None = None, perceptual_weight: float = 0.0,
           perceptual_raw: bool = False):
    """band_limit: per example, the highest frequency its speech recording holds. The output is
    scored below it only: above, a narrow-band recording's target is silent whatever a voice does
    there, and scoring it would teach the network to take the high band of speech away.

    by_presence: the extra weight on speech taken away counts in each cell by the speech's share of
    its power (the noise being the input less the target), that on noise left in by the noise's
    share. Counted everywhere, the first also falls on the cells where noise dominates, whose faint
    speech is lost along with the noise when the noise is taken down: the network then learns to
    leave such cells' noise in.

    perceptual: adds perceptual_weight times the estimated wide-band PESQ's distance from its
    best score (4.64), over the examples that carry speech; with perceptual_raw the distance of
    the score before its mapping to MOS from its best (4.5)."""
    # The network sees the input at its own level (the library normalises nothing); the losses are
    # taken in units of the noisy input's level, so quiet and loud examples weigh the same.
    scale = noisy.square().mean(-1, keepdim=True).sqrt().clamp_min(1e-5)
    la = net.cfg.df_lookahead
    delay = (1 + la) * net.cfg.hop_size
    enhanced = net.enhance_spectra(net.stft(noisy)) / scale.unsqueeze(-1)  # step n is frame n - la
    clean = clean / scale
    target = net.stft(clean)
    mask = band_mask(net.cfg, band_limit)
    if mask is not None:
        # Both sides of every term lose the band above the limit: the frame loss directly, the
        # signal losses through the masked output and a target cut at the same frequency. A
        # narrow-band recording's target holds next to nothing there, but an input that went
        # through a codec lost a band its target still has.
        enhanced, target = enhanced * mask, target * mask
        clean = band_limited(clean, band_limit, net.cfg.sample_rate)
    norm = float(net.stft.window.square().sum().sqrt())
    noise = noisy / scale - clean if by_presence and (under != 0 or over != 0) else None
    frame_noise = None if noise is None else net.stft(noise)[:, :-la] / norm
    l_spec = spectral_loss(enhanced[:, la:] / norm, target[:, :-la] / norm, under, over, frame_noise)
    out = net.stft.inverse(enhanced)[:, delay:]
    ref = clean[:, : out.shape[-1]]
    l_mr = multires_loss(out, ref, under, over, net.cfg.sample_rate,
                         None if noise is None else noise[:, : out.shape[-1]])
    l_si = neg_si_sdr(out, ref)
    total = l_spec + l_mr + si_weight * l_si
    parts = {"spec": l_spec.item(), "mr": l_mr.item(), "si_sdr": -l_si.item()}
    speaking = ref.square().sum(-1) > 1e-6
    if perceptual is not None and perceptual_weight and bool(speaking.any()):
        score, best, name = (perceptual.raw, 4.5, "raw_pesq") if perceptual_raw else (perceptual.mos, 4.64, "mos")
        estimate = score(ref[speaking], out[speaking])
        total = total + perceptual_weight * (best - estimate).mean()
        parts[name] = estimate.mean().item()
    return total, parts


def _ignore_interrupts(_worker: int) -> None:
    # An interrupt sent to the whole process group (Ctrl-C, kill of the group) must not kill the mixing
    # worker under the training loop before the loop has saved its checkpoint; the loop stops it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)


def init_norm_statistics(net: EnhancementNet, batches) -> None:
    """Sets every batch norm's fixed statistics to the fresh network's own activation statistics
    over a few batches, so that each layer starts with centred, unit-scale activations (the input
    features sit far from zero and at a small scale). Training then keeps them fixed."""
    norms = [m for m in net.modules() if isinstance(m, torch.nn.BatchNorm2d)]
    for m in norms:
        m.reset_running_stats()
        m.momentum = None  # a plain average over the batches
        m.train()
    with torch.no_grad():
        for noisy, *_ in batches:
            net.enhance_spectra(net.stft(noisy))
    for m in norms:
        m.momentum = 0.1
        m.eval()


def keep_freed_memory() -> None:
    """Keeps memory that PyTorch frees inside the process for the next step. With glibc's defaults
    every large tensor is a fresh mapping, returned at once and faulted in page by page the next
    time: half the CPU time of a step went to the kernel (a step of 16 x 2.5 s,
    measured back to back: 1.6 s, 1.3 s with this)."""
    try:
        libc = ctypes.CDLL("libc.so.6")
    except OSError:  # not glibc: its defaults do not apply either
        return
    m_trim_threshold, m_top_pad, m_mmap_threshold = -1, -2, -3
    libc.mallopt(m_mmap_threshold, 32 << 20)  # glibc's largest: blocks up to 32 MB come from the heap
    libc.mallopt(m_trim_threshold, 1 << 30)
    libc.mallopt(m_top_pad, 256 << 20)


def learning_rate(share: float, peak: float, floor: float, warmup: float) -> float:
    if share < warmup:
        return peak * share / warmup
    progress = min(1.0, (share - warmup) / (1 - warmup))
    return floor + 0.5 * (peak - floor) * (1 + math.cos(math.pi * progress))


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", type=Path, required=True)
    parser.add_argument("--data", type=Path, default=Path("data"))
    parser.add_argument("--run", type=Path, required=True)
    parser.add_argument("--minutes", type=float, help="override the budget of the configuration (also on resuming)")
    parser.add_argument("--cache", type=Path, help="folder for the decoded corpus (DATA/cache when absent), "
                        "for a data folder that is not writable")
    parser.add_argument("--init", type=Path, help="start from a model file's weights (fine-tuning), from the "
                        "weights `widen.py` writes (.pt) or from another run's checkpoint.pt (its weight "
                        "average), instead of fresh ones")
    args = parser.parse_args(argv)

    keep_freed_memory()
    config = json.loads(args.config.read_text())
    check_config(config)
    train = config["training"]
    minutes = args.minutes if args.minutes is not None else train.get("minutes")
    steps = None if args.minutes is not None else train.get("steps")
    if (minutes is None) == (steps is None):
        raise SystemExit('the settings need "minutes" or "steps", not both')
    torch.set_num_threads(train.get("threads", 2))
    torch.manual_seed(train["seed"])
    net_cfg = NetConfig(**{k: tuple(v) if isinstance(v, list) else v for k, v in config["network"].items()})
    if args.init is not None and args.init.suffix == ".pt":
        init = torch.load(args.init, map_location="cpu", weights_only=False)
        if init["net_config"] != asdict(net_cfg):
            raise SystemExit(f"{args.init} holds a network of other settings than {args.config}")
        net = EnhancementNet(net_cfg)
        net.load_state_dict(checkpoint_weights(init))
    elif args.init is not None:
        from .import_model import load_model_file

        net = load_model_file(args.init, net_cfg)  # its batch-norm statistics come with it
    else:
        net = EnhancementNet(net_cfg)
    ema = copy.deepcopy(net)
    opt = torch.optim.AdamW(net.parameters(), lr=train["learning_rate"], weight_decay=train["weight_decay"])
    args.run.mkdir(parents=True, exist_ok=True)
    ckpt_path = args.run / "checkpoint.pt"
    step, elapsed = 0, 0.0
    if ckpt_path.exists():
        state = torch.load(ckpt_path, map_location="cpu", weights_only=False)
        net.load_state_dict(state["model"])
        ema.load_state_dict(state["ema"])
        opt.load_state_dict(state["optimizer"])
        step, elapsed = state["step"], state["elapsed"]
        print(f"resuming at step {step}, {elapsed / 60:.1f} min done", flush=True)
    print(f"{net.weight_count()} weights; budget {f'{steps} steps' if steps else f'{minutes} min'}", flush=True)

    stream = MixStream(args.data, train["seconds"], train["batch"], train["seed"] * 100003 + step,
                       {key: train[key] for key in (*MIXING_OPTIONS, "snr_range", "augment") if key in train},
                       args.cache)
    stream.sets()
    loader = torch.utils.data.DataLoader(stream, batch_size=None, num_workers=train.get("loader_workers", 1),
                                         prefetch_factor=4, worker_init_fn=_ignore_interrupts)

    batches = iter(loader)
    if step == 0 and args.init is None and train.get("norm_init_batches", 0):
        init_norm_statistics(net, (next(batches) for _ in range(train["norm_init_batches"])))
        ema.load_state_dict(net.state_dict())

    def save():
        state = {"model": net.state_dict(), "ema": ema.state_dict(), "optimizer": opt.state_dict(),
                 "step": step, "elapsed": elapsed, "net_config": asdict(net_cfg), "config": config}
        torch.save(state, args.run / "checkpoint.tmp")
        os.replace(args.run / "checkpoint.tmp", ckpt_path)

    budget = minutes * 60 if steps is None else math.inf

    def share() -> float:
        """How much of the budget is done."""
        return elapsed / budget if steps is None else step / steps

    stop = []  # an interrupt ends the run at the next step with a checkpoint
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    signal.signal(signal.SIGINT, lambda *_: stop.append(True))
    start = time.monotonic() - elapsed
    last_save = time.monotonic()
    log = open(args.run / "train.log", "a")
    net.train()
    # Batch norm keeps fixed statistics and learns only its scale and shift: the library normalises
    # nothing by level at run time, and a network trained on batch statistics leans on them (each
    # batch normalises its own levels) and falls apart with fixed ones.
    for module in net.modules():
        if isinstance(module, torch.nn.BatchNorm2d):
            module.eval()
    over = train.get("over_estimate_weight", 0.0)  # the same at every step
    perceptual_weight = train.get("perceptual_weight", 0.0)
    perceptual = PerceptualQuality(net_cfg.sample_rate) if perceptual_weight else None
    tune_every = train.get("tune_minutes", train.get("heldout_minutes", 0)) * 60
    tune_clips = train.get("tune_clips", train.get("heldout_clips", 8))
    next_tune = (math.floor(elapsed / tune_every) + 1) * tune_every if tune_every else math.inf
    for noisy, clean, band_limit in batches:
        elapsed = time.monotonic() - start
        if share() >= 1 or stop:
            break
        if elapsed >= next_tune:
            began = time.monotonic()
            scores = mix_scores(ema, args.data / TUNE_MIX, tune_clips)
            start += time.monotonic() - began  # scoring is not training time
            record = {"step": step, "minutes": round(elapsed / 60, 2), "tune": scores,
                      "scoring_seconds": round(time.monotonic() - began, 1)}
            log.write(json.dumps(record) + "\n")
            log.flush()
            print(json.dumps(record), flush=True)
            next_tune += tune_every
        lr = learning_rate(share(), train["learning_rate"], train["final_learning_rate"], train["warmup"])
        for group in opt.param_groups:
            group["lr"] = lr
        # The extra weight on speech taken away may start late in the budget: from the start it costs
        # SI-SDR in the runs so far, while late (fine-tuning) it did not (models/README.md).
        late = share() >= train.get("under_estimate_start", 0.0)
        under = train.get("under_estimate_weight", 0.0) if late else 0.0
        loss, parts = losses(net, noisy, clean, train["si_sdr_weight"], under, band_limit, over,
                             train.get("extra_weights_by_presence", False), perceptual, perceptual_weight,
                             train.get("perceptual_raw", False))
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), train["clip"])
        opt.step()
        step += 1
        with torch.no_grad():
            decay = min(train["ema"], (1 + step) / (10 + step))
            for pe, pn in zip(ema.parameters(), net.parameters()):
                pe.mul_(decay).add_(pn, alpha=1 - decay)
            for be, bn in zip(ema.buffers(), net.buffers()):
                be.copy_(bn)
        if step % 20 == 0:
            record = {"step": step, "minutes": round(elapsed / 60, 2), "lr": lr, "under": under, "over": over,
                      "loss": loss.item(), **parts}
            log.write(json.dumps(record) + "\n")
            log.flush()
            print(json.dumps(record), flush=True)
        if time.monotonic() - last_save > train["checkpoint_minutes"] * 60:
            save()
            last_save = time.monotonic()
    save()
    log.close()
    print(f"done: {step} steps in {elapsed / 60:.1f} min", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
