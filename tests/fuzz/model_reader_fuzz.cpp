// Runs the model reader, and the core's buffer loader over it, on arbitrary
// bytes placed at a 64-byte aligned address.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qorv.h"
#include "model/model_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Exactly `size` bytes at a 64-byte aligned address: the address
  // sanitizer tracks the requested size, so any read past the end is caught.
  void *memory = nullptr;
  if (posix_memalign(&memory, 64, size == 0 ? 1 : size) != 0) return 0;
  auto *block = static_cast<uint8_t *>(memory);
  if (size != 0) std::memcpy(block, data, size);
  auto result = qorv::model::deserialization::Model::deserialize({block, size});
  (void)result;
  QorvModel *model = nullptr;
  if (qorv_model_create_from_buffer(&model, block, size) == QorvErrorCode_Success) {
    uint64_t frames = 0;
    qorv_model_get_optimal_num_frames(model, 44100, &frames);
    (void)qorv_model_get_id(model);
    qorv_model_destroy(model);
  }
  std::free(block);
  return 0;
}
