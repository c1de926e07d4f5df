/*
 * Resolves a model identifier to a local file whose SHA-256 digest equals the one in the
 * repository's manifest. The download function fetches and decodes the manifest, picks the entry
 * for the compatible version, and returns early if the target file already matches. Otherwise it
 * fetches the model into memory, writes it to a temporary file, hashes that file and renames it to
 * its final name. The process-wide settings share one mutex and are copied out under it, so no
 * lock is held during a transfer. Failures come back as Error values.
 */
#include "client/download/download.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/qorv.h"
#include "model/utf8.h"

namespace qorv::client::download {

namespace fs = std::filesystem;
using Kind = Error::Kind;

namespace {

std::mutex g_settings_mutex;
std::string g_repository = kDefaultRepository;
std::string g_trusted_certificates;
uint64_t g_model_size_limit = kMaxModelBytes;

// State for one transfer. The too_large flag separates an abort made by collect from other
// failures, which libcurl's result code alone would not do.
struct Body {
  std::string data;
  uint64_t limit;
  bool too_large = false;
};

// libcurl may call this many times per body, and a return value other than the bytes offered ends
// the transfer. The size is tested before appending, so data never exceeds limit: with a limit of
// 10 and 8 bytes held, a chunk of 2 fits but a chunk of 3 is refused whole.
size_t collect(char *bytes, size_t size, size_t count, void *user) {
  auto *body = static_cast<Body *>(user);
  const size_t n = size * count;
  if (body->data.size() + n > body->limit) {
    body->too_large = true;
    return 0;  // aborts the transfer
  }
  body->data.append(bytes, n);
  return n;
}

// One HTTPS GET: redirects followed (HTTPS only, at most 5), a status of 400
// or above is a failure, certificates and host names verified.
struct Fetched {
  bool ok;
  std::string text;  // the body, or the client's error text
};

Fetched get(const std::string &url, uint64_t limit) {
  static std::once_flag initialized;
  // Concurrent first callers wait here until the single global initialisation has finished.
  std::call_once(initialized, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::string certificates;
  {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    certificates = g_trusted_certificates;
  }
  CURL *curl = curl_easy_init();
  if (curl == nullptr) return {false, "the HTTP client could not be created"};
  // Zeroed so that an empty string later means libcurl left no detailed text, in which case the
  // generic text for the result code is used.
  char message[CURL_ERROR_SIZE] = {};
  Body body{{}, limit};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Without this, the page sent with a 404 would count as a successful body and be handed on as a
  // manifest or model.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  // Together with the next option, this gives up after 30 seconds below 1 byte per second. No
  // limit is set on total time, so a large file on a slow but moving connection can finish.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
  // Keeps libcurl from using signals for its timeouts, which matters when the host program has
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "qorv/0.14.0");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (!certificates.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, certificates.c_str());
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // Tested before the result code, because the abort would otherwise surface as a general write
  // error that hides the size limit.
  if (body.too_large) return {false, "response larger than " + std::to_string(limit) + " bytes (" + url + ")"};
  if (code != CURLE_OK) {
    return {false, std::string(message[0] != '\0' ? message : curl_easy_strerror(code)) + " (" + url + ")"};
  }
  return {true, std::move(body.data)};
}

Error io(const std::string &what, const std::error_code &error) { return Error{Kind::Io, what + ": " + error.message()}; }

// A file name from the network must stay inside the download directory.
bool plain_file_name(const std::string &name) {
  // Refusing separators keeps the joined path a direct child of the directory: "a.qorv" passes,
  // "../a.qorv" does not. A NUL would cut the name short in C file calls.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

void set_repository(std::string base_address) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_repository = std::move(base_address);
}

std::string repository() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  return g_repository;
}

void set_trusted_certificates_for_testing(std::string path) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_trusted_certificates = std::move(path);
}

void set_model_size_limit_for_testing(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_model_size_limit = bytes;
}

// A false result has two meanings, told apart by error->text: non-empty when the file could not be
// read, empty when the digest differs. Every path writes *error, so it must not be null. The
// comparison is case-sensitive against lower-case digits.
bool checksum_matches(const std::string &path, const std::string &checksum, Error *error) {
  if (path.find('\0') != std::string::npos) {
    *error = Error{Kind::Io, "file name contained an unexpected NUL byte"};
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = Error{Kind::Io, path + ": " + std::strerror(errno)};
    return false;
  }
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  char block[8192];
  while (in) {
    in.read(block, sizeof block);
    // The final read usually falls short and sets the fail state, yet its bytes still count. A
    // 10,000-byte file is hashed as 8,192 and then 1,808 bytes.
    if (in.gcount() > 0) EVP_DigestUpdate(context, block, static_cast<size_t>(in.gcount()));
  }
  // End of file also ends the loop, so only bad() marks a real read error.
  const bool read_failed = in.bad();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  if (read_failed) {
    *error = Error{Kind::Io, path + ": read failed"};
    return false;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // The high four bits come first, so byte 0xa7 becomes "a7" and the 32-byte digest gives 64
    // digits.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  *error = Error{Kind::Io, {}};
  return hex == checksum;
}

std::variant<std::string, Error> download(const std::string &model_id, const std::string &download_dir) {
  const uint32_t version = qorv_get_compatible_model_version();
  const std::string base = repository();

  const Fetched manifest_text = get(base + "manifest.json", kMaxManifestBytes);
  if (!manifest_text.ok) return Error{Kind::ManifestDownload, manifest_text.text};
  const std::string &text = manifest_text.text;
  if (!model::is_valid_utf8(text.data(), text.size())) {
    return Error{Kind::ManifestDownload, "stream did not contain valid UTF-8"};
  }
  auto manifest = Manifest::parse(text);
  if (auto *e = std::get_if<Error>(&manifest)) return *e;
  auto found = std::get<Manifest>(manifest).metadata_for_model(model_id, version);
  if (auto *e = std::get_if<Error>(&found)) return *e;
  const ModelMetadata &metadata = std::get<ModelMetadata>(found);
  // The name comes from the manifest, so it is checked before any directory is created or path is
  // built from it.
  if (!plain_file_name(metadata.filename)) return Error{Kind::UnsafeFilename, metadata.filename};

  std::error_code ec;
  fs::create_directories(download_dir, ec);
  if (ec) return io(download_dir, ec);
  const fs::path target = fs::path(download_dir) / metadata.filename;

  // symlink_status does not follow links, so a dangling link counts as present and ends in the
  // open error below instead of being replaced.
  if (fs::exists(fs::symlink_status(target, ec))) {
    Error error{Kind::Io, {}};
    if (checksum_matches(target.string(), metadata.checksum, &error)) return target.string();
    // Only an unreadable file stops here. A readable one with a different digest falls through and
    // is downloaded again.
    if (!error.text.empty()) return error;
  }

  uint64_t limit = kMaxModelBytes;
  {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    limit = g_model_size_limit;
  }
  const Fetched bytes = get(base + metadata.file, limit);
  if (!bytes.ok) return Error{Kind::ModelFileDownload, bytes.text};
  const std::string &content = bytes.text;

  fs::path temporary = target;
  temporary.replace_extension("download");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes buffered data, so a late write failure such as a full disk shows in the
    // stream state tested next.
    out.close();
    if (!out) return Error{Kind::Io, temporary.string() + ": " + std::strerror(errno)};
  }
  Error error{Kind::Io, {}};
  // Hashing the file rather than the buffer in memory also covers what was written to disk.
  if (!checksum_matches(temporary.string(), metadata.checksum, &error)) {
    if (!error.text.empty()) return error;
    fs::remove(temporary, ec);  // a failed deletion is ignored
    return Error{Kind::ChecksumMismatch, {}};
  }
  // The temporary file is in the target's own directory, so the rename stays on one file system
  // and replaces a stale copy without exposing a half-written one under the final name.
  fs::rename(temporary, target, ec);
  if (ec) return io(temporary.string(), ec);
  return target.string();
}

}  // namespace qorv::client::download
