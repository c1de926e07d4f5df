// Delays every channel of a block by a fixed number of frames.
#pragma once

#include "dsp/ring_buffer.h"

namespace qorv::dsp {

class Delay {
 public:
  void prepare(uint16_t num_channels, uint64_t capacity, uint64_t latency) {
    rb_.prepare(num_channels, capacity, latency);
  }
  void reset() { rb_.reset(); }
  // In place; the ring is sized so that both steps always succeed.
  void process(const MultiBlock &block);

 private:
  RingbufferLocal rb_;
};

}  // namespace qorv::dsp
