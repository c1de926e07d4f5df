/* Enhances interleaved stereo audio block by block with the flat C interface:
 * load a model, create and initialise a processor, process, destroy.
 * A real application reads its blocks from a file or a sound card; here they
 * are a tone in noise, so the example needs nothing but the model.
 *
 *     ./enhance models/speech_48k.qorv
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <qorv.h>

#define RATE 48000
#define CHANNELS 2

static int check(QorvErrorCode code, const char *what) {
  if (code != QorvErrorCode_Success) fprintf(stderr, "enhance: %s failed (error %d)\n", what, (int)code);
  return code == QorvErrorCode_Success;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s MODEL.qorv\n", argv[0]);
    return 2;
  }
  printf("qorv %s\n", qorv_get_sdk_version());

  QorvModel *model = NULL;
  QorvProcessor *processor = NULL;
  QorvProcessorContext *context = NULL;
  float *block = NULL;
  int ok = check(qorv_model_create_from_file(&model, argv[1]), "loading the model");
  uint64_t frames = 0;
  ok = ok && check(qorv_model_get_optimal_num_frames(model, RATE, &frames), "asking the block length");
  ok = ok && check(qorv_processor_create(&processor, model), "creating the processor");
  ok = ok && check(qorv_processor_initialize(processor, RATE, CHANNELS, frames, false), "initialising");
  ok = ok && check(qorv_processor_context_create(&context, processor), "creating the context");
  ok = ok && check(qorv_processor_context_set_parameter(context, QorvProcessorParameter_EnhancementLevel, 0.9f),
                   "setting the level");
  uint64_t delay = 0;
  ok = ok && check(qorv_processor_context_get_output_delay(context, &delay), "reading the delay");
  if (ok) block = malloc(sizeof(float) * frames * CHANNELS);
  ok = ok && block != NULL;

  double in_energy = 0.0, out_energy = 0.0;
  unsigned seed = 1;
  for (int b = 0; ok && b < 200; ++b) { /* two seconds */
    for (uint64_t f = 0; f < frames; ++f) {
      const double t = (double)((uint64_t)b * frames + f) / RATE;
      for (int c = 0; c < CHANNELS; ++c) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = ((float)(seed >> 8) / 16777216.0f - 0.5f) * 0.2f;
        block[f * CHANNELS + c] = 0.3f * (float)sin(6.283185307179586 * (200.0 + 100.0 * c) * t) + noise;
        in_energy += block[f * CHANNELS + c] * block[f * CHANNELS + c];
      }
    }
    ok = check(qorv_processor_process_interleaved(processor, block, CHANNELS, frames), "processing");
    for (uint64_t i = 0; ok && i < frames * CHANNELS; ++i) out_energy += block[i] * block[i];
  }

  if (ok) {
    printf("%llu-frame blocks at %d Hz, output delay %llu frames, energy in %.1f, out %.1f\n",
           (unsigned long long)frames, RATE, (unsigned long long)delay, in_energy, out_energy);
  }
  free(block);
  qorv_processor_context_destroy(context);
  qorv_processor_destroy(processor);
  qorv_model_destroy(model);
  return ok ? 0 : 1;
}
