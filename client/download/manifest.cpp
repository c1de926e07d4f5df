/*
 * Decodes the repository's manifest and looks up one model version in it. Manifest::parse takes
 * the tree from parse_json and copies the listed fields into nested maps, stopping at the first
 * failure; metadata_for_model then reads those maps. Parsing does not judge the names it copies:
 * unsafe_name is a separate step, needed before an entry's `file` or `filename` goes into an
 * address or a path. Failures are Error values, which display() turns into text.
 */
#include "client/download/download.h"
#include "client/download/json.h"

#include <algorithm>

namespace qorv::client::download {

namespace {

using Kind = Error::Kind;

Error parse_error(const std::string &text) { return Error{Kind::ManifestParse, text}; }

// The value of a listed field: exactly once, of the given kind.
std::variant<const JsonValue *, Error> field(const JsonValue &object, const char *name, JsonValue::Kind kind,
                                             const char *expected) {
  // The caller must have checked that `object` is of kind Object, since the member list is null
  // otherwise. The result points into the tree and is valid only as long as the tree lives.
  const JsonValue *found = nullptr;
  // The walk goes on after a match so that a second one is noticed. A repeat is reported before
  // its type is looked at: `{"file":"a","file":1}` is a duplicate, not a type error.
  for (const auto &[key, value] : *object.object) {
    if (key != name) continue;
    if (found != nullptr) return parse_error(std::string("duplicate field `") + name + "`" + at(value.start));
    if (value.kind != kind) {
      return parse_error(std::string("invalid type for `") + name + "`, expected " + expected + at(value.end));
    }
    found = &value;
  }
  // An absent field has no position of its own, so the end of the enclosing object is given.
  if (found == nullptr) return parse_error(std::string("missing field `") + name + "`" + at(object.end));
  return found;
}

std::variant<const JsonValue *, Error> object_field(const JsonValue &object, const char *name) {
  return field(object, name, JsonValue::Kind::Object, "a map");
}

std::variant<std::string, Error> string_field(const JsonValue &object, const char *name) {
  auto value = field(object, name, JsonValue::Kind::String, "a string");
  if (auto *e = std::get_if<Error>(&value)) return *e;
  return std::get<const JsonValue *>(value)->text;
}

// `size` may be left out (older manifests have none); given, it is the file's
// length in bytes, once.
std::variant<std::optional<uint64_t>, Error> size_field(const JsonValue &object) {
  const JsonValue *found = nullptr;
  for (const auto &[key, value] : *object.object) {
    if (key != "size") continue;
    if (found != nullptr) return parse_error("duplicate field `size`" + at(value.start));
    // `whole` is set only for integers from 0 to 2^64-1, so `null`, `"5"`, `-1` and `5.0` are
    // refused; leaving the field out is the one way to give no size.
    if (!value.whole) return parse_error("invalid type for `size`, expected an unsigned integer" + at(value.end));
    found = &value;
  }
  if (found == nullptr) return std::optional<uint64_t>();
  return found->whole;
}

// A file name from the network must stay inside the download directory.
bool plain_file_name(const std::string &name) {
  // An embedded NUL, which JSON can write as an escape, would end the name early in C file calls.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A model file's address from the network must stay below the repository's
// base address: a relative path of plain names. Clients and servers resolve
// "." and ".." segments, written plainly or percent-encoded, and a query or
// fragment would change what is asked for, so none of these pass.
bool relative_file_path(const std::string &path) {
  if (path.empty()) return false;
  size_t begin = 0;
  for (;;) {
    // find() gives npos for the last segment; min turns that into the end of the text.
    const size_t end = std::min(path.find('/', begin), path.size());
    std::string segment;  // percent-decoded
    for (size_t i = begin; i < end; ++i) {
      char c = path[i];
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
      // names would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\' || c == '?' || c == '#') return false;
      if (c == '%') {
        // Both digits must lie inside the segment. `%41` gives 4*16+1 = 65, `A`; `%4` ends too
        // early and is refused.
        const int high = i + 2 < end ? hex_digit(path[i + 1]) : -1, low = high >= 0 ? hex_digit(path[i + 2]) : -1;
        if (low < 0) return false;
        c = static_cast<char>(high * 16 + low);
        // `%2f` decodes to 47, a slash: a server that decodes the path would see a separator that
        // this split did not.
        if (c == '/' || c == '\\' || c == '\0') return false;
        i += 2;
      }
      segment += c;
    }
    // The decoded text is tested, so `%2e%2E` fails as `..`. Empty segments fail too, which
    // refuses `/a`, `a//b` and `a/`.
    if (!plain_file_name(segment)) return false;
    if (end == path.size()) return true;
    begin = end + 1;
  }
}

Error type_error(const JsonValue &value, const char *expected) {
  return parse_error(std::string("invalid type, expected ") + expected + at(value.end));
}

}  // namespace

std::variant<Manifest, Error> Manifest::parse(std::string_view text) {
  auto parsed = parse_json(text);
  if (auto *e = std::get_if<std::string>(&parsed)) return parse_error(*e);
  // Pointers handed out by the field helpers lead into `parsed`, which therefore has to stay alive
  // until the function ends.
  const JsonValue &root = std::get<JsonValue>(parsed);
  if (root.kind != JsonValue::Kind::Object) return type_error(root, "struct Manifest");
  auto models = object_field(root, "models");
  if (auto *e = std::get_if<Error>(&models)) return *e;
  Manifest manifest;
  for (const auto &[id, entry] : *std::get<const JsonValue *>(models)->object) {
    if (entry.kind != JsonValue::Kind::Object) return type_error(entry, "struct ModelEntry");
    auto versions = object_field(entry, "versions");
    if (auto *e = std::get_if<Error>(&versions)) return *e;
    // operator[] creates the entry even when `versions` is empty, so a later lookup reports a
    // missing version rather than an unknown model. A repeated id adds to the same entry.
    auto &decoded = manifest.models[id];
    for (const auto &[key, metadata] : *std::get<const JsonValue *>(versions)->object) {
      if (metadata.kind != JsonValue::Kind::Object) return type_error(metadata, "struct ModelMetadata");
      ModelMetadata m;
      for (auto [name, target] : {std::pair<const char *, std::string *>{"file", &m.file},
                                  {"filename", &m.filename}, {"checksum", &m.checksum}}) {
        auto value = string_field(metadata, name);
        if (auto *e = std::get_if<Error>(&value)) return *e;
        *target = std::get<std::string>(value);
      }
      auto size = size_field(metadata);
      if (auto *e = std::get_if<Error>(&size)) return *e;
      m.size = std::get<std::optional<uint64_t>>(size);
      // A repeated version key replaces the earlier metadata.
      decoded[key] = std::move(m);
    }
  }
  return manifest;
}

// The match is exact: version 3 looks for the key `v3`, and no newer or older one is tried.
std::variant<ModelMetadata, Error> Manifest::metadata_for_model(const std::string &model_id,
                                                                uint32_t version) const {
  const auto entry = models.find(model_id);
  if (entry == models.end()) return Error{Kind::ModelNotFound, model_id};
  std::string key = "v";  // built in two steps: GCC 12 warns falsely on "v" + to_string(...)
  key += std::to_string(version);
  const auto metadata = entry->second.find(key);
  if (metadata == entry->second.end()) return Error{Kind::MissingCompatibleVersion, model_id, version};
  return metadata->second;
}

std::optional<Error> unsafe_name(const ModelMetadata &metadata) {
  if (!plain_file_name(metadata.filename)) return Error{Kind::UnsafeFilename, metadata.filename};
  if (!relative_file_path(metadata.file)) return Error{Kind::UnsafeFilename, metadata.file};
  return std::nullopt;
}

std::string Error::display() const {
  switch (kind) {
    case Kind::Io: return "I/O error: " + text;
    case Kind::ManifestDownload: return "Failed to download manifest: " + text;
    case Kind::ManifestParse: return "Failed to parse manifest: " + text;
    case Kind::ModelNotFound: return "Model `" + text + "` not found in manifest";
    case Kind::MissingCompatibleVersion:
      return "Model `" + text + "` missing compatible version v" + std::to_string(version);
    case Kind::ModelFileDownload: return "Failed to download model file: " + text;
    case Kind::ChecksumMismatch: return "Checksum mismatch for downloaded model";
    case Kind::UnsafeFilename: return "Unsafe file name in manifest: `" + text + "`";
  }
  // Reached only if `kind` holds a value outside the enum. The switch has no default, so compilers
  // that check enum switches can point at a kind left out.
  return text;
}

}  // namespace qorv::client::download
