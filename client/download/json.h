// JSON for the model repository's manifest, read with nlohmann-json into a tree that keeps object
// members in order (so repeated names can be refused) and the line and column
// of every value (so record errors can say where they are).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qorv::client::download {

struct JsonValue;
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

struct Position {
  uint64_t line = 1, column = 1;
};

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string text;                           // String
  std::optional<uint64_t> whole;              // Number: a non-negative integer that fits 64 bits
  std::shared_ptr<JsonObject> object;         // Object
  std::shared_ptr<std::vector<JsonValue>> array;  // Array
  Position start;                             // where the value begins
  Position end;                               // just after it
};

// One JSON value with optional whitespace around it; on failure the error
// text ends with " at line L column C".
std::variant<JsonValue, std::string> parse_json(std::string_view text);

std::string at(const Position &p);

}  // namespace qorv::client::download
