/*
 * Delays audio in place by pushing a block into the ring and then popping one over it, aborting if
 * either fails.
 */
#include "dsp/delay.h"

#include <cstdio>
#include <cstdlib>

namespace qorv::dsp {

void Delay::process(const MultiBlock &block) {
  if (!rb_.push_block(block)) {
    std::fputs("assertion failed: self.rb.push_block(block)\n", stderr);
    std::abort();
  }
  if (!rb_.pop_block(block)) {
    std::fputs("assertion failed: self.rb.pop_block(block)\n", stderr);
    std::abort();
  }
}

}  // namespace qorv::dsp
