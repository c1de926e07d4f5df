// Runs the manifest reader on arbitrary text.
#include <cstdint>
#include <string_view>

#include "client/download/download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto manifest = qorv::client::download::Manifest::parse(
      std::string_view(reinterpret_cast<const char *>(data), size));
  // Only text that parses gets as far as the lookup, and only an entry that is found reaches
  // unsafe_name, so each stage needs input that passed the one before.
  if (auto *m = std::get_if<qorv::client::download::Manifest>(&manifest)) {
    auto found = m->metadata_for_model("dfn3", 1);
    if (auto *metadata = std::get_if<qorv::client::download::ModelMetadata>(&found)) {
      (void)qorv::client::download::unsafe_name(*metadata);
    }
  }
  return 0;
}
