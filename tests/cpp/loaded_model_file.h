// A model file read into 64-byte-aligned memory and decoded, for the tests
// that run models.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <variant>
#include <vector>

#include "model/model_file.h"

namespace qorv::testing {

struct LoadedModelFile {
  std::vector<unsigned char> storage;
  model::deserialization::Model model;
};

// Null when the file cannot be read or decoded.
inline std::unique_ptr<LoadedModelFile> load_model_file(const std::filesystem::path &path) {
  using model::deserialization::Model;
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto file = std::make_unique<LoadedModelFile>();
  file->storage.resize(bytes.size() + 64);
  unsigned char *aligned = file->storage.data() + (64 - reinterpret_cast<uintptr_t>(file->storage.data()) % 64) % 64;
  std::copy(bytes.begin(), bytes.end(), aligned);
  auto decoded = Model::deserialize({aligned, bytes.size()});
  if (!std::holds_alternative<Model>(decoded)) return nullptr;
  file->model = std::move(std::get<Model>(decoded));
  return file;
}

}  // namespace qorv::testing
