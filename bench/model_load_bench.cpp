// Loading a model of about 10 MB against one CRC-32 pass over the same bytes:
// the reader checksums the body once and decodes the definition section, and
// copies no parameter data, so the two should be close.
#include <zlib.h>

#include "../tests/cpp/model_bytes.h"
#include "bench_util.h"
#include "qorv.h"
#include "model/model_file.h"

namespace {

// Times three passes over one shared in-memory model: a plain checksum, a decode of the bytes, and
// a create and destroy through the C interface. The model is built on the first call and then
// reused, so each benchmark fetches it before its loop to keep construction untimed. All three
// report throughput over the same byte count, which makes their rates directly comparable.
const qorv::testing::AlignedBuffer &ten_megabyte_model() {
  static const qorv::testing::AlignedBuffer buffer = [] {
    qorv::testing::FileSpec spec;
    spec.definition = qorv::testing::dfn_definition();
    spec.data_region = qorv::testing::data_region(10 * 1000 * 1000 / 4);
    return qorv::testing::AlignedBuffer(qorv::testing::build_file(spec));
  }();
  return buffer;
}

void BM_Crc32Pass(benchmark::State &state) {
  const auto &model = ten_megabyte_model();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc32_z(0, model.data(), model.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * model.size()));
}

void BM_DeserializeModel(benchmark::State &state) {
  const auto &model = ten_megabyte_model();
  for (auto _ : state) {
    // The result is local to the iteration, so its destruction is timed along with the decode.
    auto result = qorv::model::deserialization::Model::deserialize({model.data(), model.size()});
    if (!std::holds_alternative<qorv::model::deserialization::Model>(result)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * model.size()));
}

void BM_CreateModelFromBuffer(benchmark::State &state) {
  const auto &model = ten_megabyte_model();
  for (auto _ : state) {
    QorvModel *handle = nullptr;
    if (qorv_model_create_from_buffer(&handle, model.data(), model.size()) != QorvErrorCode_Success) {
      state.SkipWithError("load failed");
    }
    // Destroying inside the loop releases each handle before the next create, and its cost counts
    // in the measured time.
    qorv_model_destroy(handle);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * model.size()));
}

}  // namespace

// The lambda supplies the default of 30 repetitions, which a plain function pointer would lose.
// With 30 values the p99 index is 0.99 * 29 + 0.5 = 29.21, cut to 29, so p99 is the slowest
// repetition.
BENCHMARK(BM_Crc32Pass)->Unit(benchmark::kMicrosecond)->Apply([](auto *b) { qorv::bench::with_percentiles(b); });
BENCHMARK(BM_DeserializeModel)->Unit(benchmark::kMicrosecond)->Apply([](auto *b) { qorv::bench::with_percentiles(b); });
BENCHMARK(BM_CreateModelFromBuffer)->Unit(benchmark::kMicrosecond)->Apply([](auto *b) {
  qorv::bench::with_percentiles(b);
});

BENCHMARK_MAIN();
