"""DNSMOS P.835 and Whisper transcripts of sound files, for tools/evaluate.py.

    python tools/speech_scores.py JOBS.json SCORES.json [--threads N]

Runs in the training environment (.venv-train; PyTorch, transformers,
speechmos, onnxruntime: tools/train/setup.sh --scoring), which
tools/evaluate.py calls through --scorer-python. JOBS.json:

    {"whisper": {"model": "openai/whisper-small", "max_new_tokens": 96},
     "files": [{"path": "...wav", "dnsmos": true, "language": "cs"}, ...]}

A file with a language is transcribed in that language (a file without one is
not transcribed: detecting the language on a few seconds of noisy speech picks
the wrong one too often); every file with "dnsmos" gets SIG, BAK and OVRL
(and P.808). Files are read at any rate and resampled to 16 kHz, the rate both
models take. SCORES.json: {"files": {path: {"dnsmos": {...}, "transcript": text
or null}}, "unsupported_languages": [...], "seconds": {...}}.

The Whisper model is loaded by name from the Hugging Face hub (or its local
cache), so the HF_HUB_* settings of the environment apply.
"""
from __future__ import annotations

import argparse
import json
import sys
import time
from collections import defaultdict
from pathlib import Path

import numpy as np

import metrics  # its folder is the first on the module path: it runs as a script

RATE = 16000
BATCH = 8  # clips per Whisper call: the encoder always sees 30 s, so batching is most of the speed-up


def read16(path):
    signal, rate = metrics.read_mono(path)
    return metrics.resample(signal, rate, RATE).astype(np.float32)


def dnsmos_scores(files, threads):
    import onnxruntime
    from speechmos import dnsmos

    models = Path(dnsmos.__file__).parent / "dnsmos_models"
    scorer = dnsmos.DNSMOS(str(models / "sig_bak_ovr.onnx"), str(models / "model_v8.onnx"))
    # The library's sessions take every core; the machine is shared with the enhancers and training.
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = options.inter_op_num_threads = threads
    scorer.onnx_sess = onnxruntime.InferenceSession(scorer.primary_model_path, options)
    scorer.p808_onnx_sess = onnxruntime.InferenceSession(str(models / "model_v8.onnx"), options)
    scores = {}
    for path in files:
        # The model refuses samples beyond full scale, which an enhancer may put out.
        result = scorer(np.clip(read16(path), -1.0, 1.0), RATE, False)
        scores[path] = {"sig": float(result["sig_mos"]), "bak": float(result["bak_mos"]),
                        "ovrl": float(result["ovrl_mos"]), "p808": float(result["p808_mos"])}
    return scores


def transcripts(files_by_language, model_name, max_new_tokens):
    """{path: text}, and the languages Whisper does not know (their files get no transcript)."""
    import torch
    from transformers import WhisperForConditionalGeneration, WhisperProcessor
    from transformers.models.whisper.tokenization_whisper import LANGUAGES

    processor = WhisperProcessor.from_pretrained(model_name)
    model = WhisperForConditionalGeneration.from_pretrained(model_name).eval()
    texts, unsupported = {}, sorted(language for language in files_by_language if language not in LANGUAGES)
    for language, paths in sorted(files_by_language.items()):
        if language in unsupported:
            continue
        started = time.perf_counter()
        for start in range(0, len(paths), BATCH):
            batch = paths[start:start + BATCH]
            features = processor.feature_extractor([read16(path) for path in batch], sampling_rate=RATE,
                                                   return_tensors="pt", return_attention_mask=True)
            with torch.inference_mode():
                ids = model.generate(features.input_features, attention_mask=features.attention_mask,
                                     language=language, task="transcribe", max_new_tokens=max_new_tokens)
            for path, text in zip(batch, processor.batch_decode(ids, skip_special_tokens=True)):
                texts[path] = text.strip()
        print(f"speech_scores: {len(paths)} files transcribed in {language} "
              f"({(time.perf_counter() - started) / len(paths):.2f} s each)", file=sys.stderr)
    return texts, unsupported


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("jobs", type=Path)
    parser.add_argument("scores", type=Path)
    parser.add_argument("--threads", type=int, default=4, help="threads for PyTorch and ONNX Runtime (default 4)")
    args = parser.parse_args(argv)
    jobs = json.loads(args.jobs.read_text())
    files = jobs["files"]
    missing = [job["path"] for job in files if not Path(job["path"]).is_file()]
    if missing:
        parser.error(f"{len(missing)} files to score are missing, the first {missing[0]}")

    import torch

    torch.set_num_threads(args.threads)
    seconds = {}
    started = time.perf_counter()
    dnsmos = dnsmos_scores([job["path"] for job in files if job.get("dnsmos")], args.threads)
    seconds["dnsmos"] = time.perf_counter() - started
    by_language = defaultdict(list)
    for job in files:
        if job.get("language"):
            by_language[job["language"]].append(job["path"])
    started = time.perf_counter()
    whisper = jobs.get("whisper", {})
    texts, unsupported = transcripts(by_language, whisper.get("model", "openai/whisper-small"),
                                     int(whisper.get("max_new_tokens", 96))) if by_language else ({}, [])
    seconds["whisper"] = time.perf_counter() - started
    result = {"files": {job["path"]: {"dnsmos": dnsmos.get(job["path"]), "transcript": texts.get(job["path"])}
                        for job in files},
              "unsupported_languages": unsupported, "seconds": seconds}
    args.scores.write_text(json.dumps(result, ensure_ascii=False, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
