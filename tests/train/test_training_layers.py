"""The trainer's fast layers and loss against the PyTorch arithmetic they stand in for, and its settings check.

Needs the training environment (PyTorch): .venv-train/bin/python -m pytest tests/train
"""
import json
import math
from pathlib import Path

import pytest

torch = pytest.importorskip("torch")
from tools.train.gru import run_gru
from tools.train.kernels import compressed_spectral_loss
from tools.train.network import ConvBlock, PixelShuffleBlock


def gradients(module, x, forward, weight):
    module.zero_grad()
    x = x.detach().clone().requires_grad_()
    y = forward(x)
    (y * weight).sum().backward()
    return y.detach(), [x.grad] + [p.grad.clone() for p in module.parameters()]


@pytest.mark.parametrize("layers,steps,batch", [(1, 37, 3), (2, 19, 1), (2, 1, 4)])
def test_gru_matches_torch_gru_values_and_gradients(layers, steps, batch):
    torch.manual_seed(layers * 100 + steps)
    gru = torch.nn.GRU(24, 16, num_layers=layers, batch_first=True).double()
    x = torch.randn(batch, steps, 24, dtype=torch.double) * 2  # saturates some gates
    weight = torch.randn(batch, steps, 16, dtype=torch.double)
    expected, expected_grads = gradients(gru, x, lambda v: gru(v)[0], weight)
    got, got_grads = gradients(gru, x, lambda v: run_gru(gru, v), weight)
    torch.testing.assert_close(got, expected, rtol=1e-12, atol=1e-12)
    for g, e in zip(got_grads, expected_grads):
        torch.testing.assert_close(g, e, rtol=1e-10, atol=1e-12)


def test_gru_gradcheck_and_float32():
    torch.manual_seed(5)
    gru = torch.nn.GRU(6, 5, num_layers=2, batch_first=True).double()
    x = torch.randn(2, 7, 6, dtype=torch.double, requires_grad=True)
    assert torch.autograd.gradcheck(lambda v: run_gru(gru, v), (x,))
    gru32 = gru.float()
    torch.testing.assert_close(run_gru(gru32, x.detach().float()), gru32(x.detach().float())[0], rtol=1e-5, atol=1e-6)


def test_gru_refuses_layouts_it_does_not_handle():
    with pytest.raises(ValueError):
        run_gru(torch.nn.GRU(4, 4, batch_first=False), torch.zeros(1, 2, 4))
    with pytest.raises(ValueError):
        run_gru(torch.nn.GRU(4, 4, batch_first=True, bidirectional=True), torch.zeros(1, 2, 4))


def unfused(block, x):
    if isinstance(block, PixelShuffleBlock):
        y = torch.relu(block.norm(block.pointwise(block.conv(x))))
        b, _, t, f = y.shape
        return y.reshape(b, 2, block.channels, t, f).permute(0, 2, 3, 4, 1).reshape(b, block.channels, t, 2 * f)
    y = block.conv(x)
    if block.pointwise is not None:
        y = block.pointwise(y)
    y = block.norm(y)
    return torch.sigmoid(y) if block.act == "sigmoid" else torch.relu(y)


@pytest.mark.parametrize("make", [
    lambda: ConvBlock(2, 8, (3, 3)),                      # plain convolution
    lambda: ConvBlock(8, 8, (1, 3), fstride=2),           # grouped, then pointwise
    lambda: ConvBlock(8, 1, (1, 3), act="sigmoid"),
    lambda: PixelShuffleBlock(8, (1, 3)),
])
def test_blocks_with_fixed_norm_statistics_match_the_separate_norm(make):
    torch.manual_seed(3)
    block = make().double().eval()
    norm = block.norm
    with torch.no_grad():  # statistics and affine values far from the identity
        norm.running_mean.uniform_(-2, 2)
        norm.running_var.uniform_(0.1, 4)
        norm.weight.uniform_(0.5, 2)
        norm.bias.uniform_(-1, 1)
    x = torch.randn(3, block.conv.in_channels, 6, 10, dtype=torch.double)
    shape = unfused(block, x).shape
    weight = torch.randn(shape, dtype=torch.double)
    expected, expected_grads = gradients(block, x, lambda v: unfused(block, v), weight)
    got, got_grads = gradients(block, x, block, weight)
    torch.testing.assert_close(got, expected, rtol=1e-10, atol=1e-12)
    for g, e in zip(got_grads, expected_grads):
        torch.testing.assert_close(g, e, rtol=1e-9, atol=1e-12)


def eager_compressed_loss(est, ref, under, over, c=0.3, presence=None):
    def compress(spec):
        mag = spec.abs().clamp_min(1e-8)
        cm = mag**c
        return cm, spec * (cm / mag)

    em, ec = compress(est)
    rm, rc = compress(ref)
    speech, noise = (1.0, 1.0) if presence is None else (presence, 1 - presence)
    return ((em - rm).square().mean() + (ec - rc).abs().square().mean()
            + under * (speech * torch.relu(rm - em).square()).mean()
            + over * (noise * torch.relu(em - rm).square()).mean())


@pytest.mark.parametrize("under, over, weighed", [(0.0, 0.0, False), (2.0, 0.0, False), (0.0, 1.5, False),
                                                  (3.0, 2.0, False), (3.0, 0.0, True), (2.0, 1.5, True)])
@pytest.mark.parametrize("dtype", [torch.float64, torch.float32])
def test_compressed_loss_matches_the_eager_arithmetic(under, over, weighed, dtype):
    g = torch.Generator().manual_seed(11)
    shape = (3, 70001)  # several of the kernel's chunks, the last one partial
    est = torch.complex(torch.randn(shape, generator=g), torch.randn(shape, generator=g)).to(
        torch.complex128 if dtype == torch.float64 else torch.complex64)
    ref = est * 0.7 + 0.2 * torch.randn(shape, generator=g)
    est[0, :5] = 0  # magnitudes under the clamp: no gradient through them
    est[1, :5] = 1e-9
    est = est[:, ::2]  # a strided view, as the losses slice spectra
    ref = ref[:, ::2]
    presence = torch.rand(shape, generator=g, dtype=dtype)[:, ::2] if weighed else None  # speech's share per bin
    results = []
    for loss in (eager_compressed_loss, compressed_spectral_loss):
        x = est.detach().clone().requires_grad_()
        value = loss(x, ref, under, over=over, presence=presence)
        (value * 3).backward()
        results.append((value.detach(), x.grad))
    (expected, expected_grad), (got, got_grad) = results
    tol = dict(rtol=1e-10, atol=1e-14) if dtype == torch.float64 else dict(rtol=2e-5, atol=1e-9)
    torch.testing.assert_close(got, expected, **tol)
    torch.testing.assert_close(got_grad, expected_grad, **tol)


def test_compressed_loss_refuses_a_reference_with_gradient_or_another_shape():
    spec = torch.ones(4, dtype=torch.complex64, requires_grad=True)
    with pytest.raises(ValueError):
        compressed_spectral_loss(spec.detach(), spec)
    with pytest.raises(ValueError):
        compressed_spectral_loss(torch.ones(2, 3, dtype=torch.complex64), torch.ones(3, 2, dtype=torch.complex64))
    with pytest.raises(ValueError, match="presence"):
        compressed_spectral_loss(spec.detach(), spec.detach(), 1.0, presence=torch.ones(3))


def test_training_settings_refuse_unknown_keys():
    from tools.train.train import check_config

    root = Path(__file__).resolve().parents[2]
    for path in (root / "tools/train/config.json", root / "tools/train/config_48k.json",
                 root / "tools/train/config_48k_wide.json",
                 root / "tools/train/config_48k_presence.json", root / "tools/train/config_48k_presence_noise.json",
                 root / "tools/train/config_16k_general.json", root / "tools/train/config_48k_general.json",
                 root / "models/speech_16k.config.json"):
        check_config(json.loads(path.read_text()))  # the settings we ship are all known
    good = json.loads((root / "tools/train/config.json").read_text())
    misplaced = {**good, "under_estimate_weight": 2}  # one level too high: the trainer would never read it
    mistyped = {**good, "training": {**good["training"], "under_estimate_wieght": 2}}
    augmented = {**good, "training": {**good["training"], "augment": {"codec": {"shares": 0.1}}}}
    for config, name in ((misplaced, "under_estimate_weight"), (mistyped, "under_estimate_wieght"),
                         (augmented, "augment settings.*shares")):
        with pytest.raises(SystemExit, match=name):
            check_config(config)


def test_losses_ignore_the_output_above_each_examples_band_limit():
    from tools.train.network import EnhancementNet, NetConfig
    from tools.train.train import losses

    torch.manual_seed(3)
    cfg = NetConfig(sample_rate=48000, fft_size=192, hop_size=96, erb_bands=16, df_bins=16, conv_channels=8,
                    gru_hidden_size=16, linear_groups=2)
    net = EnhancementNet(cfg)
    noisy = torch.randn(2, 48000 // 4) * 0.01
    clean = noisy * 0.5
    limits = torch.tensor([8000.0, 24000.0])  # a narrow-band recording and a full-band one
    freqs = torch.arange(cfg.num_bins) * cfg.sample_rate / cfg.fft_size
    enhance = net.enhance_spectra

    def loss_with(bump_bins, example, band_limit):
        bump = torch.zeros(2, 1, cfg.num_bins, dtype=torch.complex64)
        bump[example, 0, bump_bins] = 0.5  # an error in those bins of every frame of one example
        net.enhance_spectra = lambda spec: enhance(spec) + bump
        return losses(net, noisy, clean, 0.02, 0.0, band_limit)[0].item()

    above, below = freqs > 10000, (freqs > 1000) & (freqs < 6000)
    plain = loss_with(torch.zeros(cfg.num_bins, dtype=torch.bool), 0, limits)
    assert loss_with(above, 0, limits) == pytest.approx(plain, rel=1e-6)  # above the narrow example's limit
    assert loss_with(above, 1, limits) != pytest.approx(plain, rel=1e-3)  # the full-band example is scored
    assert loss_with(below, 0, limits) != pytest.approx(plain, rel=1e-3)  # below the limit it is scored
    assert loss_with(above, 0, None) != pytest.approx(plain, rel=1e-3)  # and everywhere without limits


def test_speech_taken_away_weighs_by_the_speech_share_of_each_cell():
    from tools.train.network import EnhancementNet, NetConfig
    from tools.train.train import losses

    torch.manual_seed(5)
    cfg = NetConfig(sample_rate=48000, fft_size=192, hop_size=96, erb_bands=16, df_bins=16, conv_channels=8,
                    gru_hidden_size=16, linear_groups=2)
    net = EnhancementNet(cfg)
    t = torch.arange(48000 // 4) / 48000
    clean = (0.05 * torch.sin(2 * math.pi * 1500 * t) + 0.002 * torch.sin(2 * math.pi * 12000 * t)).repeat(2, 1)
    noisy = clean + 0.1 * torch.sin(2 * math.pi * 12000 * t + 1.0)  # noise over the faint 12 kHz part only
    freqs = torch.arange(cfg.num_bins) * cfg.sample_rate / cfg.fft_size
    # The output is the target (in the network's frame order), less the bins near one frequency.
    target = net.stft(clean)
    la = cfg.df_lookahead
    keep = {"bins": torch.ones(cfg.num_bins)}
    net.enhance_spectra = lambda spec: torch.cat([target[:, :la], target[:, :-la]], 1) * keep["bins"]

    def extra_cost(hz, by_presence):
        keep["bins"] = torch.ones(cfg.num_bins)
        base = losses(net, noisy, clean, 0.0, 3.0, None, 0.0, by_presence)[0].item()
        keep["bins"] = ((freqs - hz).abs() > 1000).to(torch.float32)
        return losses(net, noisy, clean, 0.0, 3.0, None, 0.0, by_presence)[0].item() - base

    # Taking the noise-dominated cells down (with their faint speech) costs far less when the
    # weight follows the speech's share; taking the speech-dominated ones costs about the same.
    spared, plain = extra_cost(12000, True), extra_cost(12000, False)
    assert spared < 0.6 * plain
    assert extra_cost(1500, True) == pytest.approx(extra_cost(1500, False), rel=0.1)


def test_widening_keeps_the_output_and_the_new_units_learn():
    import dataclasses

    from tools.train.network import EnhancementNet, NetConfig
    from tools.train.widen import widen

    torch.manual_seed(5)
    cfg = NetConfig(sample_rate=16000, fft_size=64, hop_size=32, erb_bands=8, df_bins=8, conv_channels=4,
                    gru_hidden_size=8, linear_groups=2, encoder_gru_layers=1, erb_decoder_gru_layers=2,
                    df_decoder_gru_layers=2)
    narrow = EnhancementNet(cfg).eval()
    with torch.no_grad():  # trained-looking weights: no zeros that would hide a misplaced unit
        for p in narrow.parameters():
            p.add_(0.3 * torch.randn_like(p))
    wide = widen(narrow.state_dict(), cfg, dataclasses.replace(cfg, gru_hidden_size=12))
    x = torch.randn(2, 1600) * 0.1
    with torch.no_grad():
        expected = narrow(x)
    got = wide(x)
    torch.testing.assert_close(got, expected, rtol=1e-5, atol=1e-6)
    # The new units are active, so the zero weights on their outputs get gradients from the start.
    got.square().sum().backward()
    new_rows = wide.coef_out.weight.grad[:, 4:]  # per group, inputs 4 and 5 are the new units
    assert new_rows.abs().sum() > 0
    with pytest.raises(ValueError, match="conv_channels"):
        widen(narrow.state_dict(), cfg, dataclasses.replace(cfg, gru_hidden_size=12, conv_channels=8))


def test_signal_losses_ask_nothing_above_the_band_limit_the_input_lost():
    # After a codec the input lacks the band above its limit while the target still has it: an
    # output that is the target below the limit is the best there is, and must score as such.
    from tools.train.network import EnhancementNet, NetConfig
    from tools.train.train import losses

    cfg = NetConfig(sample_rate=16000, fft_size=64, hop_size=32, erb_bands=8, df_bins=8, conv_channels=4,
                    gru_hidden_size=8, linear_groups=2)
    net = EnhancementNet(cfg)
    t = torch.arange(16000) / 16000
    clean = (0.05 * torch.sin(2 * math.pi * 500 * t) + 0.05 * torch.sin(2 * math.pi * 6000 * t))[None]
    low = 0.05 * torch.sin(2 * math.pi * 500 * t)[None]
    noisy = low + 0.001 * torch.randn(1, 16000)  # the 6 kHz tone is gone from the input
    la = cfg.df_lookahead
    target = net.stft(low)
    net.enhance_spectra = lambda spec: torch.cat([target[:, :la], target[:, :-la]], 1)  # output: the low band
    _, parts = losses(net, noisy, clean, 0.04, band_limit=torch.tensor([4000.0]))
    assert parts["si_sdr"] > 25  # against the target cut at the limit, not the whole target (about 0 dB)
    assert parts["mr"] < 0.05


def test_a_run_scores_the_tuning_mixtures_and_resumes(tmp_path, capsys):
    import numpy as np
    import soundfile as sf

    from tools.train.train import main

    rate = 16000
    rng = np.random.default_rng(0)
    t = np.arange(rate) / rate
    for i in range(3):
        path = tmp_path / "data" / "speech" / "train" / "voices" / "a" / f"{i}.flac"
        path.parent.mkdir(parents=True, exist_ok=True)
        sf.write(path, (0.1 * np.sin(2 * np.pi * (150 + 40 * i) * t) * (1 + np.sin(2 * np.pi * 3 * t))), rate)
    for i, noise in enumerate((rng.standard_normal(2 * rate), rng.standard_normal(2 * rate) * (t.repeat(2) > 0.7))):
        path = tmp_path / "data" / "noise" / "train" / "things" / f"{i}.flac"
        path.parent.mkdir(parents=True, exist_ok=True)
        sf.write(path, 0.05 * noise, rate)
    for snr in (0, 5):  # only the tuning mixtures: a trainer that scored another set would fail here
        folder = tmp_path / "data" / "tune_mix" / f"snr{snr}"
        folder.mkdir(parents=True)
        clean = 0.1 * np.sin(2 * np.pi * 200 * t[: rate // 2]) * (1 + np.sin(2 * np.pi * 4 * t[: rate // 2]))
        sf.write(folder / "000_clean.wav", clean, rate, subtype="FLOAT")
        sf.write(folder / "000_noisy.wav", clean + 0.1 * 10 ** (-snr / 20) * rng.standard_normal(clean.size), rate,
                 subtype="FLOAT")
    (tmp_path / "data" / "manifest.json").write_text(json.dumps({"rate": rate, "records": []}))
    config = {
        "network": {"sample_rate": rate, "fft_size": 64, "hop_size": 32, "erb_bands": 8, "df_bins": 8,
                    "conv_channels": 4, "gru_hidden_size": 8, "linear_groups": 2},
        "training": {"steps": 3, "threads": 1, "loader_workers": 2, "seed": 1, "batch": 2, "seconds": 0.5,
                     "learning_rate": 1e-3, "final_learning_rate": 1e-4, "warmup": 0.1, "weight_decay": 0.0,
                     "clip": 1.0, "ema": 0.9, "si_sdr_weight": 0.05, "checkpoint_minutes": 5,
                     "tune_minutes": 1e-6, "tune_clips": 1, "augment": {"voice": True, "codec": True,
                                                                        "level": True, "noise": True}},
    }
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config))
    args = ["--config", str(path), "--data", str(tmp_path / "data"), "--run", str(tmp_path / "run")]
    assert main(args) == 0
    log = [json.loads(line) for line in (tmp_path / "run" / "train.log").read_text().splitlines()]
    tune = [r["tune"] for r in log if "tune" in r]
    assert tune and set(tune[0]) == {"snr0", "snr5", "mean"}
    assert set(tune[0]["snr0"]) >= {"si_sdr_gain", "pesq", "stoi"} and math.isfinite(tune[0]["mean"]["si_sdr_gain"])
    assert not any("heldout" in r for r in log)
    assert torch.load(tmp_path / "run" / "checkpoint.pt", weights_only=False)["step"] == 3
    config["training"]["steps"] = 5
    path.write_text(json.dumps(config))
    capsys.readouterr()
    assert main(args) == 0
    assert "resuming at step 3" in capsys.readouterr().out
    assert torch.load(tmp_path / "run" / "checkpoint.pt", weights_only=False)["step"] == 5
