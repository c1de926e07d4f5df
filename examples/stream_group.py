"""Enhances several calls at once, as a call server would: at every 10 ms tick each call that is
still up hands in its newest block, and one pass through a stream group enhances them all.

    python examples/stream_group.py OUT_DIR models/speech_48k.qorv CALL.wav...
"""
import sys
from pathlib import Path

import numpy as np
import soundfile as sf

import qorv_sdk as qorv

out_dir, model_path, *sources = sys.argv[1:]
model = qorv.Model.from_file(model_path)
calls = [sf.read(path, dtype="float32", always_2d=True)[0][:, 0] for path in sources]  # mono calls
rate = sf.info(sources[0]).samplerate
block = model.get_optimal_num_frames(rate)
group = qorv.StreamGroup(model, qorv.ProcessorConfig(rate, 1, block), len(calls))  # one slot per call
delay = group.get_processor_context(0).get_output_delay()  # the same for every stream of the group

# Each call, then enough silence to push its last sample out, in whole blocks.
ticks = [-(-(len(audio) + delay) // block) for audio in calls]
padded = [np.pad(audio, (0, n * block - len(audio))) for audio, n in zip(calls, ticks)]
enhanced = [np.empty_like(audio) for audio in padded]
blocks = np.zeros((len(calls), 1, block), np.float32)
for tick in range(max(ticks)):
    span = slice(tick * block, (tick + 1) * block)
    up = [group.is_active(i) for i in range(len(calls))]
    for i in range(len(calls)):
        if up[i]:
            blocks[i, 0] = padded[i][span]
    out = group.process(blocks)  # the rows of calls that have hung up are skipped
    for i in range(len(calls)):
        if up[i]:
            enhanced[i][span] = out[i, 0]
            if tick + 1 == ticks[i]:
                group.remove_stream(i)  # the call hangs up; add_stream() would give its slot to the next

for path, audio, result in zip(sources, calls, enhanced):
    sf.write(Path(out_dir) / Path(path).name, result[delay:delay + len(audio)], rate)  # lined up with the input
print(f"{len(calls)} calls enhanced in {max(ticks)} passes")
