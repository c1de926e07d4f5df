// A model file read into 64-byte-aligned memory and decoded, with the size of
// its data region (the network's parameters): what the weight-streaming floor
// of a benchmark streams once per pass.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "model/model_file.h"
#include "tensor/ops/matmul.h"

namespace qorv::bench {

struct LoadedModel {
  std::unique_ptr<uint8_t[]> storage;
  qorv::model::deserialization::Model model;
  uint64_t data_bytes = 0;
};

// Null when the file cannot be read or decoded.
inline std::unique_ptr<LoadedModel> load(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto loaded = std::make_unique<LoadedModel>();
  loaded->storage.reset(new uint8_t[bytes.size() + 64]);
  uint8_t *aligned = loaded->storage.get() + (64 - reinterpret_cast<uintptr_t>(loaded->storage.get()) % 64) % 64;
  std::copy(bytes.begin(), bytes.end(), aligned);
  auto decoded = qorv::model::deserialization::Model::deserialize({aligned, bytes.size()});
  if (!std::holds_alternative<qorv::model::deserialization::Model>(decoded)) return nullptr;
  loaded->model = std::move(std::get<qorv::model::deserialization::Model>(decoded));
  const uint8_t *data = reinterpret_cast<const uint8_t *>(loaded->model.dfn->erb_filterbank.data());
  loaded->data_bytes = bytes.size() - static_cast<uint64_t>(data - aligned);
  return loaded;
}

// One pass of y = x · W over as many float32 weights as a model's data
// region holds: the least time a frame can take when every weight is read
// once from memory.
class WeightStreamFloor {
 public:
  explicit WeightStreamFloor(uint64_t data_bytes)
      : k_(data_bytes / 4 / kColumns), w_(k_ * kColumns, 0.01f), x_(k_, 1.0f), y_(kColumns) {}
  void pass() {
    qorv::tensor::matmul_raw(1, kColumns, k_, x_.data(), static_cast<int64_t>(k_), 1, w_.data(),
                             static_cast<int64_t>(kColumns), 1, y_.data(), static_cast<int64_t>(kColumns), 1);
  }
  const float *result() const { return y_.data(); }
  uint64_t bytes() const { return k_ * kColumns * 4; }

 private:
  static constexpr uint64_t kColumns = 768;
  uint64_t k_;
  std::vector<float> w_, x_, y_;
};

}  // namespace qorv::bench
