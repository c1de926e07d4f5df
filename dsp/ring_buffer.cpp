/*
 * Keeps one circular float queue per channel and moves samples in and out by whole blocks or by
 * single strided channels. prepare() comes first: it allocates the queues and sets the capacity
 * that the index calculations divide by. Each push or pop derives the fill level from the two
 * indexes, moves what fits or what is there, and advances its own index. The zeros queued at the
 * start delay the output by the latency.
 */
#include "dsp/ring_buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qorv::dsp {

namespace {
[[noreturn]] void assertion_failed(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}
}  // namespace

void RingbufferLocal::prepare(uint16_t num_channels, uint64_t frame_capacity, uint64_t latency) {
  // The strict comparison also rules out a zero capacity, which would make the later modulo
  // operations divide by zero.
  if (!(latency < frame_capacity)) assertion_failed("assertion failed: latency < frame_capacity");
  queues_.clear();
  queues_.resize(num_channels);
  for (Queue &q : queues_) q.samples.reset(new float[frame_capacity]());
  capacity_ = frame_capacity;
  latency_ = latency;
  for (Queue &q : queues_) push_zeros(q, latency);
}

void RingbufferLocal::reset() {
  for (Queue &q : queues_) {
    // Old samples stay in memory, but equal indexes make them unreachable; since latency_ is below
    // the capacity, the zeros then fit.
    q.read = q.write;
    push_zeros(q, latency_);
  }
}

uint64_t RingbufferLocal::occupancy(uint16_t channel) const {
  if (channel >= queues_.size()) return 0;
  const Queue &q = queues_[channel];
  // Adding twice the capacity first keeps the unsigned difference from wrapping: with capacity 4,
  // write 1 and read 6 this gives (1 + 8 - 6) % 8 = 3. A full queue gives 4 and an empty one 0.
  return (q.write + 2 * capacity_ - q.read) % (2 * capacity_);
}

void RingbufferLocal::push_zeros(Queue &q, uint64_t n) {
  const uint64_t used = (q.write + 2 * capacity_ - q.read) % (2 * capacity_);
  if (capacity_ - used < n) assertion_failed("Ringbuf should be large enough!");
  for (uint64_t i = 0; i < n; ++i) {
    q.samples[q.write % capacity_] = 0.0f;
    q.write = (q.write + 1) % (2 * capacity_);
  }
}

uint64_t RingbufferLocal::push(Queue &q, const float *src, uint64_t n) {
  const uint64_t used = (q.write + 2 * capacity_ - q.read) % (2 * capacity_);
  const uint64_t count = std::min(n, capacity_ - used);
  uint64_t done = 0;
  while (done < count) {
    const uint64_t at = q.write % capacity_;
    // A copy stops at the end of the storage, so a wrapping push takes two rounds: 3 samples
    // starting at slot 3 of 4 go 1 to slot 3, then 2 to slots 0 and 1.
    const uint64_t run = std::min(count - done, capacity_ - at);
    std::copy(src + done, src + done + run, q.samples.get() + at);
    q.write = (q.write + run) % (2 * capacity_);
    done += run;
  }
  return count;
}

uint64_t RingbufferLocal::pop(Queue &q, float *dst, uint64_t n) {
  const uint64_t used = (q.write + 2 * capacity_ - q.read) % (2 * capacity_);
  const uint64_t count = std::min(n, used);
  uint64_t done = 0;
  while (done < count) {
    const uint64_t at = q.read % capacity_;
    const uint64_t run = std::min(count - done, capacity_ - at);
    std::copy(q.samples.get() + at, q.samples.get() + at + run, dst + done);
    q.read = (q.read + run) % (2 * capacity_);
    done += run;
  }
  return count;
}

uint64_t RingbufferLocal::push_channel(uint16_t channel, const float *src, uint64_t stride, uint64_t n) {
  if (channel >= queues_.size()) return 0;
  if (stride == 1) return push(queues_[channel], src, n);
  Queue &q = queues_[channel];
  const uint64_t used = (q.write + 2 * capacity_ - q.read) % (2 * capacity_);
  const uint64_t count = std::min(n, capacity_ - used);
  for (uint64_t i = 0; i < count; ++i) {
    q.samples[q.write % capacity_] = src[i * stride];
    q.write = (q.write + 1) % (2 * capacity_);
  }
  return count;
}

uint64_t RingbufferLocal::pop_channel(uint16_t channel, float *dst, uint64_t stride, uint64_t n) {
  if (channel >= queues_.size()) return 0;
  if (stride == 1) return pop(queues_[channel], dst, n);
  Queue &q = queues_[channel];
  const uint64_t used = (q.write + 2 * capacity_ - q.read) % (2 * capacity_);
  const uint64_t count = std::min(n, used);
  for (uint64_t i = 0; i < count; ++i) {
    dst[i * stride] = q.samples[q.read % capacity_];
    q.read = (q.read + 1) % (2 * capacity_);
  }
  return count;
}

bool RingbufferLocal::push_block(const MultiBlock &block) {
  bool complete = true;
  const uint16_t channels = std::min<uint16_t>(block.num_channels, num_channels());
  for (uint16_t c = 0; c < channels; ++c) {
    // The &= does not short-circuit, so the remaining channels are still pushed after one falls
    // short.
    complete &= push(queues_[c], block.channels[c], block.num_frames) == block.num_frames;
  }
  return complete;
}

bool RingbufferLocal::pop_block(const MultiBlock &block) {
  bool complete = true;
  const uint16_t channels = std::min<uint16_t>(block.num_channels, num_channels());
  for (uint16_t c = 0; c < channels; ++c) {
    // A short queue leaves the rest of its channel in the block unwritten.
    complete &= pop(queues_[c], block.channels[c], block.num_frames) == block.num_frames;
  }
  return complete;
}

}  // namespace qorv::dsp
