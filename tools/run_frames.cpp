// qorv_run_frames: runs a model file's network over spectral frames, for
// comparing the engine with other implementations and for measuring the
// arena sizes a model needs.
//
//   qorv_run_frames MODEL FRAMES OUT [--again-after-reset]
//
// FRAMES holds N × num_bins complex values as little-endian float32 pairs
// (real, imaginary), frame after frame; OUT receives the enhanced frames in
// the same layout (2N frames with --again-after-reset: the runner is reset
// after the N frames and given them once more). Prints one JSON line: the
// arena use (state bytes, stack and heap high-water marks) and the failure
// message of the last frame whose network call failed, if any.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include "model/model_file.h"
#include "model/runner.h"

namespace {

std::vector<unsigned char> read_file(const char *path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string json_text(const char *text) {
  std::string out = "\"";
  for (const char *p = text; *p; ++p) {
    if (*p == '"' || *p == '\\') out += '\\';
    out += *p;
  }
  return out + "\"";
}

// Reports a model the runner cannot take: what failed and in which record.
int refused(const qorv::Failure &failure) {
  std::printf("{\"error\": %s, \"error_layer\": %s}\n", json_text(failure.text).c_str(),
              json_text(failure.layer.c_str()).c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s MODEL FRAMES OUT [--again-after-reset]\n", argv[0]);
    return 2;
  }
  const bool again = argc > 4 && std::strcmp(argv[4], "--again-after-reset") == 0;
  const std::vector<unsigned char> file = read_file(argv[1]);
  // The reader wants the file at a 64-byte aligned address.
  std::vector<unsigned char> storage(file.size() + 64);
  unsigned char *aligned = storage.data() + (64 - reinterpret_cast<uintptr_t>(storage.data()) % 64) % 64;
  if (!file.empty()) std::memcpy(aligned, file.data(), file.size());
  auto decoded = qorv::model::deserialization::Model::deserialize({aligned, file.size()});
  if (auto *error = std::get_if<qorv::model::error::Error>(&decoded)) return refused(error->failure());
  const auto &model = std::get<qorv::model::deserialization::Model>(decoded);
  auto created = qorv::model::ModelRunner::create(model);
  if (auto *error = std::get_if<qorv::Failure>(&created)) return refused(*error);
  auto &runner = *std::get<std::unique_ptr<qorv::model::ModelRunner>>(created);

  const std::vector<unsigned char> raw = read_file(argv[2]);
  const size_t frame_floats = 2 * static_cast<size_t>(model.num_bins);
  std::vector<float> frames(raw.size() / sizeof(float));
  std::memcpy(frames.data(), raw.data(), frames.size() * sizeof(float));
  const size_t count = frame_floats ? frames.size() / frame_floats : 0;

  std::vector<float> out;
  std::string failure, failure_layer;
  for (int pass = 0; pass < (again ? 2 : 1); ++pass) {
    if (pass == 1) runner.reset();
    for (size_t i = 0; i < count; ++i) {
      std::vector<float> frame(frames.begin() + static_cast<long>(i * frame_floats),
                               frames.begin() + static_cast<long>((i + 1) * frame_floats));
      runner.process(frame);
      if (const qorv::Failure *f = runner.failure()) {
        failure = f->text;
        failure_layer = f->layer.c_str();
      }
      out.insert(out.end(), frame.begin(), frame.end());
    }
  }
  std::ofstream(argv[3], std::ios::binary)
      .write(reinterpret_cast<const char *>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
  const auto &arenas = runner.arenas();
  std::printf("{\"frames\": %zu, \"state_used\": %llu, \"stack_high_water\": %llu, \"heap_high_water\": %llu, "
              "\"failure\": %s, \"failure_layer\": %s}\n",
              out.size() / (frame_floats ? frame_floats : 1),
              static_cast<unsigned long long>(arenas.state().used()),
              static_cast<unsigned long long>(arenas.stack().high_water_mark()),
              static_cast<unsigned long long>(arenas.heap().high_water_mark()),
              failure.empty() ? "null" : json_text(failure.c_str()).c_str(),
              failure.empty() ? "null" : json_text(failure_layer.c_str()).c_str());
  return 0;
}
