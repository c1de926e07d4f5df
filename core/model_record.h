// The loaded model shared by a model handle and the processors made from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "qorv.h"
#include "model/model_file.h"

namespace qorv::core {

struct SharedModel {
  enum class Storage : uint8_t { FileMapping, BorrowedBuffer };

  std::atomic<uint64_t> strong{1};
  Storage storage = Storage::BorrowedBuffer;
  const uint8_t *memory = nullptr;  // the mapping, or the caller's buffer
  uint64_t memory_length = 0;       // mapping length (at least 1), or buffer length
  model::deserialization::Model model;
};

// Takes one more reference; an overflowing count stops the process.
void retain(SharedModel *shared) noexcept;
// Drops one reference; the last one releases the decoded model and then the
// backing memory (a mapping is unmapped, a borrowed buffer left to its owner).
void release(SharedModel *shared) noexcept;

// The record behind a model handle.
SharedModel *shared_model_of(const QorvModel *model) noexcept;

// The result code of a failed load.
QorvErrorCode error_code_of(const model::error::Error &error) noexcept;

}  // namespace qorv::core
