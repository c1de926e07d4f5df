"""Enhances a sound file block by block, as a streaming application would.

    python examples/enhance_file.py models/demo/noisy.wav enhanced.wav models/speech_48k.qorv
"""
import sys

import numpy as np
import soundfile as sf

import qorv_sdk as qorv

source, target, model_path = sys.argv[1:4]
model = qorv.Model.from_file(model_path)

audio, rate = sf.read(source, dtype="float32", always_2d=True)
audio = audio.T.copy()  # [channels, frames]: the layout the processor takes
channels, length = audio.shape
block = model.get_optimal_num_frames(rate)  # 10 ms at this rate
processor = qorv.Processor(model, qorv.ProcessorConfig(rate, channels, block))

context = processor.get_processor_context()
context.set_parameter(qorv.ProcessorParameter.EnhancementLevel, 0.9)  # leave a trace of the background
vad = processor.get_vad_context()
delay = context.get_output_delay()  # the output lags the input by this many frames

# The input, then enough silence to push its last sample out, in whole blocks.
total = -(-(length + delay) // block) * block
padded = np.zeros((channels, total), np.float32)
padded[:, :length] = audio
enhanced = np.empty_like(padded)
speech_blocks = 0
for start in range(0, total, block):
    enhanced[:, start:start + block] = processor.process(padded[:, start:start + block])
    speech_blocks += vad.is_speech_detected()

sf.write(target, enhanced[:, delay:delay + length].T, rate)  # lined up with the input
print(f"{length / rate:.2f} s enhanced, speech in {speech_blocks * block / rate:.2f} s")
