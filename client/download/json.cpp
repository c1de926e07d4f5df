#include "client/download/json.h"

namespace qorv::client::download {

std::string at(const Position &p) {
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::variant<JsonValue, std::string> document() {
    skip_space();
    JsonValue value;
    if (!parse_value(value, 0)) return error_;
    skip_space();
    if (i_ != text_.size()) return fail("trailing characters"), error_;
    return value;
  }

 private:
  static constexpr int kMaxDepth = 128;

  bool fail(const std::string &message) {
    if (error_.empty()) error_ = message + at(pos_);
    return false;
  }
  bool done() const { return i_ >= text_.size(); }
  char peek() const { return text_[i_]; }
  void advance() {
    if (text_[i_] == '\n') {
      ++pos_.line;
      pos_.column = 1;
    } else {
      ++pos_.column;
    }
    ++i_;
  }
  void skip_space() {
    while (!done() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }
  bool literal(std::string_view word) {
    for (char c : word) {
      if (done() || peek() != c) return fail(done() ? "EOF while parsing a value" : "expected value");
      advance();
    }
    return true;
  }

  bool parse_value(JsonValue &out, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    if (done()) return fail("EOF while parsing a value");
    out.start = pos_;
    bool ok = true;
    switch (peek()) {
      case '{': ok = parse_object(out, depth); break;
      case '[': ok = parse_array(out, depth); break;
      case '"':
        out.kind = JsonValue::Kind::String;
        ok = parse_string(out.text);
        break;
      case 't': out.kind = JsonValue::Kind::Bool, ok = literal("true"); break;
      case 'f': out.kind = JsonValue::Kind::Bool, ok = literal("false"); break;
      case 'n': out.kind = JsonValue::Kind::Null, ok = literal("null"); break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          out.kind = JsonValue::Kind::Number;
          ok = parse_number();
        } else {
          ok = fail("expected value");
        }
    }
    out.end = pos_;
    return ok;
  }

  bool parse_number() {
    auto digits = [&] {
      bool any = false;
      while (!done() && peek() >= '0' && peek() <= '9') advance(), any = true;
      return any;
    };
    if (peek() == '-') advance();
    if (!digits()) return fail("invalid number");
    if (!done() && peek() == '.') {
      advance();
      if (!digits()) return fail("invalid number");
    }
    if (!done() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!done() && (peek() == '+' || peek() == '-')) advance();
      if (!digits()) return fail("invalid number");
    }
    return true;
  }

  static void append_utf8(std::string &s, uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool hex4(uint32_t &out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (done()) return fail("EOF while parsing a string");
      const char c = peek();
      uint32_t v;
      if (c >= '0' && c <= '9') {
        v = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return fail("invalid escape");
      }
      out = out * 16 + v;
      advance();
    }
    return true;
  }

  bool parse_string(std::string &out) {
    advance();  // opening quote
    for (;;) {
      if (done()) return fail("EOF while parsing a string");
      const char c = peek();
      if (c == '"') {
        advance();
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += c;
        advance();
        continue;
      }
      advance();
      if (done()) return fail("EOF while parsing a string");
      const char e = peek();
      advance();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (done() || peek() != '\\') return fail("lone leading surrogate in hex escape");
            advance();
            if (done() || peek() != 'u') return fail("lone leading surrogate in hex escape");
            advance();
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("invalid unicode code point");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("invalid unicode code point");
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape");
      }
    }
  }

  bool parse_array(JsonValue &out, int depth) {
    out.kind = JsonValue::Kind::Array;
    out.array = std::make_shared<std::vector<JsonValue>>();
    advance();
    skip_space();
    if (!done() && peek() == ']') return advance(), true;
    for (;;) {
      JsonValue item;
      skip_space();
      if (!parse_value(item, depth + 1)) return false;
      out.array->push_back(std::move(item));
      skip_space();
      if (done()) return fail("EOF while parsing a list");
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() == ']') return advance(), true;
      return fail("expected `,` or `]`");
    }
  }

  bool parse_object(JsonValue &out, int depth) {
    out.kind = JsonValue::Kind::Object;
    out.object = std::make_shared<JsonObject>();
    advance();
    skip_space();
    if (!done() && peek() == '}') return advance(), true;
    for (;;) {
      skip_space();
      if (done()) return fail("EOF while parsing an object");
      if (peek() != '"') return fail("key must be a string");
      std::string key;
      if (!parse_string(key)) return false;
      skip_space();
      if (done() || peek() != ':') return fail(done() ? "EOF while parsing an object" : "expected `:`");
      advance();
      skip_space();
      JsonValue value;
      if (!parse_value(value, depth + 1)) return false;
      out.object->emplace_back(std::move(key), std::move(value));
      skip_space();
      if (done()) return fail("EOF while parsing an object");
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() == '}') return advance(), true;
      return fail("expected `,` or `}`");
    }
  }

  std::string_view text_;
  size_t i_ = 0;
  Position pos_;
  std::string error_;
};

}  // namespace

std::variant<JsonValue, std::string> parse_json(std::string_view text) { return Parser(text).document(); }

}  // namespace qorv::client::download
