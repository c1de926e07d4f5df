// Fetching a model by identifier from the model repository: manifest over
// HTTPS, SHA-256 verification, and a local directory that keeps verified
// copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace qorv::client::download {

struct Error {
  enum class Kind {
    Io,
    ManifestDownload,
    ManifestParse,
    ModelNotFound,
    MissingCompatibleVersion,
    ModelFileDownload,
    ChecksumMismatch,
    UnsafeFilename,
  };
  Kind kind;
  std::string text;      // the error text, or the model identifier
  uint32_t version = 0;  // MissingCompatibleVersion
  std::string display() const;
};

struct ModelMetadata {
  std::string file;      // relative to the repository base address
  std::string filename;  // name in the download directory
  std::string checksum;  // SHA-256, 64 lower-case hexadecimal digits
  std::optional<uint64_t> size;  // length in bytes, when the manifest gives it; enforced
};

struct Manifest {
  std::map<std::string, std::map<std::string, ModelMetadata>> models;  // id -> version key -> metadata

  // Decodes a manifest strictly by field name: listed fields must occur
  // exactly once with the stated types, others are ignored.
  static std::variant<Manifest, Error> parse(std::string_view text);
  std::variant<ModelMetadata, Error> metadata_for_model(const std::string &model_id, uint32_t version) const;
};

// The names an entry gives must keep the download below the repository and
// inside the download directory: `filename` a plain file name, `file` a
// relative path of plain names. The failure names the offending one.
std::optional<Error> unsafe_name(const ModelMetadata &metadata);

// The repository base address: absolute HTTPS, ending in "/".
inline constexpr const char *kDefaultRepository = "https://models.qorv.dev/";
void set_repository(std::string base_address);
std::string repository();

// Manifest bodies above this are refused (10 MiB).
inline constexpr uint64_t kMaxManifestBytes = 10 * 1024 * 1024;
// Model files above this are refused; the download then writes nothing.
inline constexpr uint64_t kMaxModelBytes = uint64_t{1} << 30;

// Every transfer (manifest or model file) ends by its deadline, and once the
// grace time has passed its average speed since the start must stay at least
// the minimum: a server that trickles bytes fails as surely as a silent one.
struct TransferLimits {
  std::chrono::milliseconds deadline{std::chrono::minutes(30)};
  uint64_t min_average_bytes_per_second = 4096;
  std::chrono::milliseconds grace{std::chrono::seconds(30)};
};

// For tests only: a certificate file to trust instead of the system's store
// (empty: the system's store), a lower model size limit and other transfer
// limits. The library itself never sets them.
void set_trusted_certificates_for_testing(std::string path);
void set_model_size_limit_for_testing(uint64_t bytes);
void set_transfer_limits_for_testing(TransferLimits limits);

// Polled during transfers, at least about once a second, on the downloading
// thread; true abandons the download (the caller's reason, such as a pending
// signal, is the caller's to report).
using Interrupted = std::function<bool()>;

// Makes sure a verified copy of the model exists in download_dir; returns its
// path. A failed or interrupted download leaves no temporary file.
std::variant<std::string, Error> download(const std::string &model_id, const std::string &download_dir,
                                          const Interrupted &interrupted = {});

bool checksum_matches(const std::string &path, const std::string &checksum, Error *error);

}  // namespace qorv::client::download
