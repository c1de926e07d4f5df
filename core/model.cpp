#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/model_record.h"
#include "qorv.h"
#include "text/utf8.h"

using qorv::core::SharedModel;
using qorv::model::deserialization::Model;
using qorv::model::error::Error;

struct QorvModel {
  SharedModel *shared;
  char *id;  // NUL-terminated copy, so qorv_model_get_id can hand out a stable string
  size_t id_length;
};

namespace qorv::core {

void retain(SharedModel *shared) noexcept {
  if (shared->strong.fetch_add(1, std::memory_order_relaxed) == std::numeric_limits<uint64_t>::max()) {
    std::fputs("qorv: model reference count overflow\n", stderr);
    std::abort();
  }
}

void release(SharedModel *shared) noexcept {
  if (shared->strong.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  const SharedModel::Storage storage = shared->storage;
  void *memory = const_cast<uint8_t *>(shared->memory);
  const uint64_t length = shared->memory_length;
  delete shared;  // the decoded model goes first: its tensors point into the memory
  if (storage == SharedModel::Storage::FileMapping) munmap(memory, length);
}

SharedModel *shared_model_of(const QorvModel *model) noexcept { return model->shared; }

QorvErrorCode error_code_of(const Error &error) noexcept {
  switch (error.variant) {
    case Error::Variant::Unaligned: return QorvErrorCode_ModelDataUnaligned;
    case Error::Variant::UnsupportedVersion: return QorvErrorCode_ModelVersionUnsupported;
    case Error::Variant::Io: return QorvErrorCode_FileSystemError;
    default: return QorvErrorCode_ModelInvalid;
  }
}

}  // namespace qorv::core

namespace {

// Decodes, copies the id and builds the handle; on failure releases nothing
// of the memory, which the caller owns until a record takes it over.
QorvErrorCode make_handle(QorvModel **out, const uint8_t *memory, uint64_t decode_length, uint64_t memory_length,
                          SharedModel::Storage storage) {
  auto decoded = Model::deserialize({memory, static_cast<size_t>(decode_length)});
  if (const Error *error = std::get_if<Error>(&decoded)) return qorv::core::error_code_of(*error);
  Model &model = std::get<Model>(decoded);
  // The identifier is handed out as a C string, which cannot hold a zero byte.
  if (std::memchr(model.id.data(), 0, model.id.size()) != nullptr) return QorvErrorCode_ModelInvalid;

  auto *shared = new SharedModel;
  shared->storage = storage;
  shared->memory = memory;
  shared->memory_length = memory_length;
  shared->model = std::move(model);
  const std::string &id = shared->model.id;
  char *id_copy = new char[id.size() + 1];
  std::memcpy(id_copy, id.c_str(), id.size() + 1);
  *out = new QorvModel{shared, id_copy, id.size()};
  return QorvErrorCode_Success;
}

}  // namespace

extern "C" QorvErrorCode qorv_model_create_from_file(QorvModel **out, const char *path) noexcept {
  if (out == nullptr || path == nullptr) return QorvErrorCode_NullPointer;
  if (!qorv::text::is_valid_utf8(path, std::strlen(path))) return QorvErrorCode_ModelFilePathInvalid;

  // O_NONBLOCK keeps a path naming a FIFO from waiting for a writer; it does
  // not affect regular files.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return QorvErrorCode_FileSystemError;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0) {
    close(fd);
    return QorvErrorCode_FileSystemError;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  // An empty file is mapped with length 1 (a mapping cannot be empty) and
  // decoded over length 0.
  const uint64_t map_length = size == 0 ? 1 : size;
  void *mapping = mmap(nullptr, map_length, PROT_READ, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) {
    close(fd);
    return QorvErrorCode_FileSystemError;
  }
  const QorvErrorCode code = make_handle(out, static_cast<const uint8_t *>(mapping), size, map_length,
                                         SharedModel::Storage::FileMapping);
  close(fd);
  if (code != QorvErrorCode_Success) munmap(mapping, map_length);
  return code;
}

extern "C" QorvErrorCode qorv_model_create_from_buffer(QorvModel **out, const uint8_t *buffer,
                                                       size_t length) noexcept {
  if (out == nullptr || buffer == nullptr) return QorvErrorCode_NullPointer;
  return make_handle(out, buffer, length, length, SharedModel::Storage::BorrowedBuffer);
}

extern "C" void qorv_model_destroy(QorvModel *model) noexcept {
  if (model == nullptr) return;
  qorv::core::release(model->shared);
  delete[] model->id;
  delete model;
}

extern "C" const char *qorv_model_get_id(const QorvModel *model) noexcept {
  return model == nullptr ? nullptr : model->id;
}

extern "C" QorvErrorCode qorv_model_get_optimal_sample_rate(const QorvModel *model, uint32_t *out) noexcept {
  if (model == nullptr || out == nullptr) return QorvErrorCode_NullPointer;
  *out = model->shared->model.sample_rate;
  return QorvErrorCode_Success;
}

extern "C" QorvErrorCode qorv_model_get_optimal_num_frames(const QorvModel *model, uint32_t sample_rate,
                                                           uint64_t *out) noexcept {
  if (model == nullptr || out == nullptr) return QorvErrorCode_NullPointer;
  const Model &m = model->shared->model;
  // 32-bit float arithmetic throughout, as the STFT computes its hop.
  const float ratio = (static_cast<float>(m.num_bins) - 1.0f) / static_cast<float>(m.sample_rate);
  const float frames = std::round(static_cast<float>(sample_rate) * ratio);
  uint64_t result = 0;
  if (frames >= 18446744073709551616.0f) {
    result = std::numeric_limits<uint64_t>::max();
  } else if (frames > 0.0f) {  // negative and NaN give 0
    result = static_cast<uint64_t>(frames);
  }
  *out = result;
  return QorvErrorCode_Success;
}
