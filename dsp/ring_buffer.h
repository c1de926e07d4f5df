// Per-channel first-in-first-out sample queues for one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/block_tools.h"

namespace qorv::dsp {

class RingbufferLocal {
 public:
  // Allocates the queues (the only allocation) and fills each with `latency`
  // zeros; latency must be below the capacity.
  void prepare(uint16_t num_channels, uint64_t frame_capacity, uint64_t latency);
  // Empties every queue and refills it with `latency` zeros.
  void reset();
  // Appends the visible frames of each channel; true if every frame fitted.
  bool push_block(const MultiBlock &block);
  // Removes up to num_frames samples per channel into the block; true if every
  // channel delivered all of them.
  bool pop_block(const MultiBlock &block);
  // One channel with a sample stride (interleaved caller buffers); return
  // the number of samples moved.
  uint64_t push_channel(uint16_t channel, const float *src, uint64_t stride, uint64_t n);
  uint64_t pop_channel(uint16_t channel, float *dst, uint64_t stride, uint64_t n);
  uint64_t occupancy(uint16_t channel) const;
  uint16_t num_channels() const { return static_cast<uint16_t>(queues_.size()); }
  uint64_t capacity() const { return capacity_; }
  uint64_t latency() const { return latency_; }

 private:
  struct Queue {
    std::unique_ptr<float[]> samples;
    uint64_t read = 0, write = 0;  // run over 2·capacity: full and empty differ
  };
  uint64_t push(Queue &q, const float *src, uint64_t n);
  uint64_t pop(Queue &q, float *dst, uint64_t n);
  void push_zeros(Queue &q, uint64_t n);

  std::vector<Queue> queues_;
  uint64_t capacity_ = 0;
  uint64_t latency_ = 0;
};

}  // namespace qorv::dsp
