/*
 * Parses JSON text into a tree of JsonValue nodes that carry line and column. parse_json runs
 * nlohmann's SAX reader over a TrackingIterator and hands the events to a Builder. The two share
 * one Position: the iterator moves it as characters are consumed, and the Builder copies it when
 * an event arrives. Open containers wait on a stack and join their parent when they close, so the
 * root is set last.
 */
#include "client/download/json.h"

#include <iterator>
#include <nlohmann/json.hpp>

namespace qorv::client::download {

std::string at(const Position &p) {
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

namespace {

// Walks the text for nlohmann's reader and keeps the line and column just
// after the last character it handed out, which the handler reads at each
// event (the reader reports no positions to handlers itself).
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char *;
  using reference = const char &;

  TrackingIterator() = default;
  // Copies share the Position, so advancing one moves it for the others too; the counts hold only
  // while the text is walked once.
  TrackingIterator(const char *p, Position *position) : p_(p), position_(position) {}
  reference operator*() const { return *p_; }
  TrackingIterator &operator++() {
    // The character is examined before p_ moves past it. Columns count bytes, so a two-byte UTF-8
    // character advances the column by two.
    if (*p_ == '\n') {
      ++position_->line;
      position_->column = 1;
    } else {
      ++position_->column;
    }
    ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackingIterator &other) const { return p_ == other.p_; }

 private:
  const char *p_ = nullptr;
  Position *position_ = nullptr;
};

// Builds the ordered tree with positions from the reader's events.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(const Position *position) : position_(position) {}

  bool null() override { return scalar(JsonValue::Kind::Null); }
  bool boolean(bool) override { return scalar(JsonValue::Kind::Bool); }
  bool number_integer(number_integer_t) override { return scalar(JsonValue::Kind::Number); }
  // The reader calls this for non-negative integers that fit 64 bits. Negative numbers, fractions
  // and larger integers arrive through the other number events and leave `whole` empty, which is
  // how size_field tells them apart.
  bool number_unsigned(number_unsigned_t value) override {
    JsonValue v = here(JsonValue::Kind::Number);
    v.whole = value;
    return place(std::move(v));
  }
  bool number_float(number_float_t, const string_t &) override { return scalar(JsonValue::Kind::Number); }
  bool string(string_t &value) override {
    JsonValue v = here(JsonValue::Kind::String);
    v.text = value;
    return place(std::move(v));
  }
  bool binary(binary_t &) override { return scalar(JsonValue::Kind::Null); }
  bool start_object(std::size_t) override {
    JsonValue v = here(JsonValue::Kind::Object);
    v.object = std::make_shared<JsonObject>();
    return open(std::move(v));
  }
  bool key(string_t &value) override {
    keys_.back() = value;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    JsonValue v = here(JsonValue::Kind::Array);
    v.array = std::make_shared<std::vector<JsonValue>>();
    return open(std::move(v));
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &ex) override {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..." becomes
    // "syntax error ... at line 1 column 2".
    std::string message = ex.what();
    // A message without "column", as for a number too large for a double, makes both searches
    // return npos and is kept whole.
    const size_t colon = message.find(": ", message.find("column"));
    if (colon != std::string::npos) message = message.substr(colon + 2);
    error_ = message + at(*position_);
    return false;
  }

  JsonValue root;
  std::string error_;

 private:
  JsonValue here(JsonValue::Kind kind) const {
    JsonValue v;
    v.kind = kind;
    // The reader has already consumed the token here: for `{` in column 1 both positions are
    // column 2, and close() later moves `end` past the `}`.
    v.start = v.end = *position_;
    return v;
  }
  bool scalar(JsonValue::Kind kind) { return place(here(kind)); }
  bool place(JsonValue value) {
    if (stack_.empty()) {
      root = std::move(value);
    } else if (stack_.back().kind == JsonValue::Kind::Object) {
      // Members are appended without looking for an equal name, so duplicates survive, in order,
      // for the manifest decoder to see.
      stack_.back().object->emplace_back(keys_.back(), std::move(value));
    } else {
      stack_.back().array->push_back(std::move(value));
    }
    return true;
  }
  bool open(JsonValue value) {
    stack_.push_back(std::move(value));
    // Arrays get a key slot too, though unused, so that keys_.back() belongs to stack_.back() at
    // every depth.
    keys_.emplace_back();
    return true;
  }
  bool close() {
    JsonValue done = std::move(stack_.back());
    done.end = *position_;
    // Both pops come before place(), which must find the parent on top; otherwise the container
    // would be put into itself.
    stack_.pop_back();
    keys_.pop_back();
    return place(std::move(done));
  }

  const Position *position_;
  std::vector<JsonValue> stack_;
  std::vector<std::string> keys_;
};

}  // namespace

std::variant<JsonValue, std::string> parse_json(std::string_view text) {
  Position position;
  Builder builder(&position);
  const bool ok = nlohmann::json::sax_parse(TrackingIterator(text.data(), &position),
                                            TrackingIterator(text.data() + text.size(), &position), &builder);
  if (!ok) return builder.error_.empty() ? std::string("invalid JSON") + at(position) : builder.error_;
  return builder.root;
}

}  // namespace qorv::client::download
