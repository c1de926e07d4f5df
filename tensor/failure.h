// What failed and where: the one form in which the engine, the model reader
// and the model runner report a failure inside the library.
//
// The text says what went wrong; the layer says where, as the failing
// layer's path within the network ("erb_decoder.up1",
// "df_decoder.coef_out.linears[1]"), or is empty when the failure belongs to
// no layer. Both live in fixed arrays, so a failure is made, named and
// copied without allocating: it may arise on the per-frame path.
#pragma once

#include <cstddef>

namespace qorv {

class LayerPath {
 public:
  static constexpr size_t kCapacity = 64;

  bool empty() const { return text_[0] == '\0'; }
  const char *c_str() const { return text_; }
  // Puts `outer` in front as the enclosing layer: "up1" within "erb_decoder"
  // becomes "erb_decoder.up1". A path that would pass the capacity keeps its
  // innermost part, which names the layer that failed.
  void enclose(const char *outer);
  // The same for entry `index` of a list of layers, as its record names it:
  // ("linears", 1) puts "linears[1]" in front.
  void enclose(const char *list, unsigned long long index);

 private:
  char text_[kCapacity] = {};
};

struct Failure {
  static constexpr size_t kTextCapacity = 240;

  LayerPath layer;
  char text[kTextCapacity] = {};

  // printf-style; the text is truncated to its capacity.
  static Failure of(const char *format, ...) __attribute__((format(printf, 1, 2)));
};

}  // namespace qorv
