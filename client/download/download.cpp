/*
 * Fetches a JSON manifest over HTTPS, finds the entry for a model id and the library's compatible
 * model version, and leaves the matching model file in a directory once its SHA-256 is confirmed.
 * A file already there with the right checksum is returned without fetching the model again.
 * Otherwise the body is collected in memory under a size cap, written to a temporary file, hashed
 * from disk and renamed into place, in that order, so the final name is never given to unchecked
 * bytes. Settings are process-wide, guarded by one mutex and copied out before use.
 */
#include "client/download/download.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "qorv.h"
#include "text/utf8.h"

namespace qorv::client::download {

namespace fs = std::filesystem;
using Kind = Error::Kind;

namespace {

// Guards the four settings below. It is held just long enough to copy or replace a value, so a
// slow transfer does not block the setters.
std::mutex g_settings_mutex;
std::string g_repository = kDefaultRepository;
std::string g_trusted_certificates;
uint64_t g_model_size_limit = kMaxModelBytes;

TransferLimits g_transfer_limits;

// One transfer's body and the reasons it may be cut short.
struct Transfer {
  std::string data;
  uint64_t limit;
  bool too_large = false;
  // Borrowed from the caller of get(), which outlives the transfer. The function it points to may
  // be empty.
  const Interrupted *interrupted;
  TransferLimits limits;
  std::chrono::steady_clock::time_point start;
  // Empty as long as the callback has not stopped the transfer; get() relies on that to tell its
  // own stops from curl errors.
  std::string stopped;  // why the progress callback ended the transfer
};

// Called by curl for each piece of the body. Returning a count other than the one offered makes
// curl fail the transfer.
size_t collect(char *bytes, size_t size, size_t count, void *user) {
  auto *transfer = static_cast<Transfer *>(user);
  const size_t n = size * count;
  // Checked before appending, so the buffer never exceeds the limit even if the server announced
  // no length. With a limit of 100 and 90 bytes held, a piece of 20 is refused whole.
  if (transfer->data.size() + n > transfer->limit) {
    transfer->too_large = true;
    return 0;  // aborts the transfer
  }
  transfer->data.append(bytes, n);
  return n;
}

// Called by curl repeatedly during the transfer, also while no data arrives, so an interruption is
// noticed on a stalled connection. A nonzero return aborts.
int progress(void *user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto *transfer = static_cast<Transfer *>(user);
  if (*transfer->interrupted && (*transfer->interrupted)()) {
    transfer->stopped = "transfer interrupted";
    return 1;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             transfer->start);
  // The average counts from the start of the transfer and is ignored until the grace period has
  // passed. With a minimum of 1000 bytes/s, 50000 bytes after 60000 ms give 50000000 < 60000000,
  // which stops it.
  const TransferLimits &limits = transfer->limits;
  // received / elapsed < minimum, without division
  if (elapsed >= limits.grace && static_cast<uint64_t>(received) * 1000 <
                                     limits.min_average_bytes_per_second * static_cast<uint64_t>(elapsed.count())) {
    transfer->stopped = "transfer slower than " + std::to_string(limits.min_average_bytes_per_second) +
                        " bytes/s on average (" + std::to_string(received) + " bytes in " +
                        std::to_string(elapsed.count()) + " ms)";
    return 1;
  }
  return 0;
}

// One HTTPS GET: redirects followed (HTTPS only, at most 5), a status of 400
// or above is a failure, certificates and host names verified, the transfer
// limits applied.
struct Fetched {
  bool ok;
  std::string text;  // the body, or the client's error text
};

Fetched get(const std::string &url, uint64_t limit, const Interrupted &interrupted) {
  // Global curl setup must run once before any handle is made, even when several threads arrive
  // here together.
  static std::once_flag initialized;
  std::call_once(initialized, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::string certificates;
  TransferLimits limits;
  {
    // Both settings are copied under one lock, so this transfer keeps a consistent pair whatever
    // the setters do later.
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    certificates = g_trusted_certificates;
    limits = g_transfer_limits;
  }
  CURL *curl = curl_easy_init();
  if (curl == nullptr) return {false, "the HTTP client could not be created"};
  // curl writes its detailed error text here during the transfer, so the buffer must live until
  // the handle is cleaned up.
  char message[CURL_ERROR_SIZE] = {};
  Transfer transfer{{}, limit, false, &interrupted, limits, std::chrono::steady_clock::now(), {}};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  // Ends a transfer that stays below 1 byte/s for 30 seconds. This catches a stall; progress()
  // judges the average, and the timeout below bounds the total time.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.deadline.count()));
  // A body announced larger than the limit is refused before it is read.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  // Keeps curl from using signals for timeouts, which would be unsafe in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "qorv/0.14.0");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  if (!certificates.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, certificates.c_str());
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // The size and stop reasons come before the general code check, because curl reports an abort
  // from a callback merely as a write error or a callback abort.
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return {false, "response larger than " + std::to_string(limit) + " bytes (" + url + ")"};
  }
  if (!transfer.stopped.empty()) return {false, transfer.stopped + " (" + url + ")"};
  if (code != CURLE_OK) {
    return {false, std::string(message[0] != '\0' ? message : curl_easy_strerror(code)) + " (" + url + ")"};
  }
  return {true, std::move(transfer.data)};
}

Error io(const std::string &what, const std::error_code &error) { return Error{Kind::Io, what + ": " + error.message()}; }

// Writes the whole body, flushed to the disk; the text of the first failure.
std::optional<std::string> write_file(const fs::path &path, const std::string &content) {
  // O_TRUNC discards leftovers of an earlier attempt, and O_NOFOLLOW makes the open fail if the
  // last path component is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::string(std::strerror(errno));
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    // A signal arrived before anything was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is taken before close(), which may overwrite errno.
      const std::string failure = std::strerror(errno);
      ::close(fd);
      return failure;
    }
    // write() may accept fewer bytes than offered; the loop continues from there.
    written += static_cast<size_t>(n);
  }
  // Written data can still fail on its way to the disk (a full file system
  // reports it here on some), and the rename must not publish a file that is
  // not there yet.
  if (::fsync(fd) != 0) {
    const std::string failure = std::strerror(errno);
    ::close(fd);
    return failure;
  }
  if (::close(fd) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

}  // namespace

// File names are appended directly to this address, so it must bring its own trailing separator.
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

void set_transfer_limits_for_testing(TransferLimits limits) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_transfer_limits = limits;
}

// Compares the file's SHA-256 with a lowercase hex string. On false, a nonempty error text means
// the file could not be read, while an empty one means the checksum differs; callers depend on
// this distinction.
bool checksum_matches(const std::string &path, const std::string &checksum, Error *error) {
  // The path reaches the system as a C string, which would end at the NUL and name a different
  // file.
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
    // The last read usually comes up short and sets the fail state, yet its bytes still count:
    // 10000 bytes arrive as 8192 and then 1808.
    if (in.gcount() > 0) EVP_DigestUpdate(context, block, static_cast<size_t>(in.gcount()));
  }
  // Reaching the end sets eof and fail but not bad, so bad alone marks a real read error.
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
    // High half first: the byte 0xa7 becomes "a7".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  *error = Error{Kind::Io, {}};
  return hex == checksum;
}

std::variant<std::string, Error> download(const std::string &model_id, const std::string &download_dir,
                                          const Interrupted &interrupted) {
  const uint32_t version = qorv_get_compatible_model_version();
  // Read once, so the manifest and the model come from the same repository even if the setting
  // changes meanwhile.
  const std::string base = repository();

  const Fetched manifest_text = get(base + "manifest.json", kMaxManifestBytes, interrupted);
  if (!manifest_text.ok) return Error{Kind::ManifestDownload, manifest_text.text};
  const std::string &text = manifest_text.text;
  if (!qorv::text::is_valid_utf8(text.data(), text.size())) {
    return Error{Kind::ManifestDownload, "stream did not contain valid UTF-8"};
  }
  auto manifest = Manifest::parse(text);
  if (auto *e = std::get_if<Error>(&manifest)) return *e;
  auto found = std::get<Manifest>(manifest).metadata_for_model(model_id, version);
  if (auto *e = std::get_if<Error>(&found)) return *e;
  const ModelMetadata &metadata = std::get<ModelMetadata>(found);
  // Must precede the first use of the manifest's file name in a path.
  if (auto unsafe = unsafe_name(metadata)) return *unsafe;

  std::error_code ec;
  fs::create_directories(download_dir, ec);
  if (ec) return io(download_dir, ec);
  const fs::path target = fs::path(download_dir) / metadata.filename;

  // symlink_status does not follow links, so a dangling link counts as present and then ends in an
  // open error. A readable file with another checksum falls through and is replaced by the rename
  // below.
  if (fs::exists(fs::symlink_status(target, ec))) {
    Error error{Kind::Io, {}};
    if (checksum_matches(target.string(), metadata.checksum, &error)) return target.string();
    if (!error.text.empty()) return error;
  }

  uint64_t limit = kMaxModelBytes;
  {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    limit = g_model_size_limit;
  }
  const std::string address = base + metadata.file;
  if (metadata.size && *metadata.size > limit) {  // refused as the body would be, without the transfer
    return Error{Kind::ModelFileDownload, "response larger than " + std::to_string(limit) + " bytes (" + address + ")"};
  }
  // A size given in the manifest becomes the cap: for 500 bytes, the transfer stops once it
  // exceeds 500, and the check below catches a shorter body.
  const Fetched bytes = get(address, metadata.size.value_or(limit), interrupted);
  if (!bytes.ok) return Error{Kind::ModelFileDownload, bytes.text};
  const std::string &content = bytes.text;
  if (metadata.size && content.size() != *metadata.size) {
    return Error{Kind::ModelFileDownload, "response of " + std::to_string(content.size()) +
                                              " bytes where the manifest gives " + std::to_string(*metadata.size) +
                                              " (" + address + ")"};
  }

  // Placed beside the target so the rename stays within one file system. A target "m.bin" gives
  // "m.download", and "m.download" gives "m.download.download".
  fs::path temporary = target;
  temporary.replace_extension("download");
  if (temporary == target) temporary += ".download";  // a target named *.download is never written unverified
  // From here every failure removes the temporary file: nothing half-written
  // or unverified stays in the directory.
  auto fail = [&](Error error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return error;
  };
  if (auto failure = write_file(temporary, content)) return fail(Error{Kind::Io, temporary.string() + ": " + *failure});
  Error error{Kind::Io, {}};
  // Hashes what was written to disk rather than the copy in memory, so damage on the way is
  // noticed too.
  if (!checksum_matches(temporary.string(), metadata.checksum, &error)) {
    return fail(error.text.empty() ? Error{Kind::ChecksumMismatch, {}} : error);
  }
  // Replaces an existing target in one step, so a reader sees either the old file or the complete
  // new one.
  fs::rename(temporary, target, ec);
  if (ec) return fail(io(temporary.string(), ec));
  return target.string();
}

}  // namespace qorv::client::download
