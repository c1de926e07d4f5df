"""A sketch of live use with a sound card library (python-sounddevice here, which qorv does not depend on):
microphone in, enhanced audio out, 10 ms blocks at 48 kHz. Not run by the tests: it needs a sound card.

    pip install sounddevice && python examples/realtime_loop_sketch.py models/speech_48k.qorv
"""
import sys

import numpy as np
import sounddevice as sd  # not a qorv dependency

import qorv_sdk as qorv

RATE, BLOCK = 48000, 480
model = qorv.Model.from_file(sys.argv[1])
processor = qorv.Processor(model, qorv.ProcessorConfig(RATE, 1, BLOCK))
vad = processor.get_vad_context()
block = np.zeros((1, BLOCK), np.float32)  # made once: the audio callback only copies into it


def callback(indata, outdata, frames, time, status):
    block[0, :] = indata[:, 0]
    outdata[:, 0] = processor.process(block)[0]


with sd.Stream(samplerate=RATE, blocksize=BLOCK, channels=1, dtype="float32", callback=callback):
    print(f"enhancing the microphone, {processor.get_processor_context().get_output_delay()} samples of delay; "
          "Ctrl-C stops")
    try:
        while True:
            sd.sleep(500)
            print("speech" if vad.is_speech_detected() else "      ", end="\r", flush=True)
    except KeyboardInterrupt:
        pass
