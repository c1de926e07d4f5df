#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <complex>
#include <numbers>
#include <utility>
#include <vector>

#include "dsp/block_tools.h"
#include "dsp/delay.h"
#include "dsp/noise_gate.h"
#include "dsp/smooth_mixer.h"
#include "dsp/vad.h"
#include "dsp/ring_buffer.h"
#include "dsp/fft.h"
#include "dsp/resampling_stft.h"

using namespace qorv::dsp;

TEST(RealFft, MatchesADirectTransformForSmoothAndChirpLengths) {
  // Lengths whose half has only the factors 2, 3 and 5 run on the library's
  // own passes: every radix alone and mixed, few rows and many (320 and 960,
  // the models' own, turn row-major midway), down to a half of one value; 882
  // (factor 7), 442 (13, 17) and 14 (7) on the chirp-z path.
  for (uint64_t n : {2u, 4u, 6u, 8u, 10u, 14u, 30u, 64u, 250u, 320u, 442u, 486u, 882u, 960u, 1024u, 3840u}) {
    auto fft = RealFft::create(n);
    ASSERT_NE(fft, nullptr) << n;
    std::vector<float> x(n);
    for (uint64_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i);
      x[i] = static_cast<float>(std::sin(0.37 * t) + 0.25 * std::cos(1.9 * t * t));
    }
    std::vector<std::complex<float>> spectrum(n / 2 + 1);
    fft->forward(x, spectrum);
    double worst = 0.0;
    for (uint64_t k = 0; k <= n / 2; ++k) {
      std::complex<double> expected;
      for (uint64_t j = 0; j < n; ++j) expected += static_cast<double>(x[j]) * std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * j % n) / double(n));
      worst = std::max(worst, std::abs(expected - std::complex<double>(spectrum[k])));
    }
    EXPECT_LT(worst, 2e-4 * std::sqrt(static_cast<double>(n))) << n;
    // Unnormalised inverse: N times the input; the imaginary parts of bins 0
    // and N/2 are ignored.
    std::vector<float> back(n);
    spectrum[0].imag(5.0f);
    spectrum[n / 2].imag(-3.0f);
    fft->inverse(spectrum, back);
    for (uint64_t i = 0; i < n; ++i) ASSERT_NEAR(back[i] / static_cast<float>(n), x[i], 1e-4f) << n << " at " << i;
  }
  EXPECT_EQ(RealFft::create(15), nullptr);
  EXPECT_EQ(RealFft::create(0), nullptr);
}

TEST(ResamplingStft, HopAndTransformLengths) {
  struct Case {
    uint32_t rate;
    uint64_t hop;
  };
  // The hop is (481 - 1) * rate / 48000, rounded to nearest: 480 * 22050 / 48000 = 220.5 gives
  // 221. The window spans two hops, so successive frames overlap by half.
  const Case cases[] = {{8000, 80}, {16000, 160}, {22050, 221}, {44100, 441}, {48000, 480}, {96000, 960},
                        {192000, 1920}};
  for (const Case &c : cases) {
    auto stft = ResamplingStft::create(c.rate, 48000, 481);
    ASSERT_NE(stft, nullptr) << c.rate;
    EXPECT_EQ(stft->hop_len(), c.hop) << c.rate;
    EXPECT_EQ(stft->delay(), c.hop);
    EXPECT_EQ(stft->window().size(), 2 * c.hop);
  }
  // (B − 1)·A/M rounding to 0 cannot be built.
  EXPECT_EQ(ResamplingStft::create(8000, 48000, 3), nullptr);
}

TEST(ResamplingStft, WindowsAndTapers) {
  // At 96 kHz the hop is 960 and the transform 1920 long, so bins are 50 Hz apart and the 48 kHz
  // model's 24 kHz limit falls on bin 480.
  auto stft = ResamplingStft::create(96000, 48000, 481);
  const auto &f = stft->forward_taper();
  // Cutoff 480 with half-width 24: 1 up to bin 456, 0 from bin 504.
  EXPECT_EQ(f[456], 1.0f);
  EXPECT_LT(f[457], 1.0f);
  EXPECT_GT(f[503], 0.0f);
  EXPECT_EQ(f[504], 0.0f);
  EXPECT_EQ(f[960], 0.0f);
  const auto &i = stft->inverse_taper();  // cutoff 960, half-width 48
  EXPECT_EQ(i[912], 1.0f);
  EXPECT_LT(i[913], 1.0f);
  // By the forward taper's rule this ramp would run on to bin 1008, beyond the last bin, 960; that
  // bin is still expected to be exactly 0.
  EXPECT_EQ(i[960], 0.0f);

  auto same = ResamplingStft::create(48000, 48000, 481);
  EXPECT_EQ(same->forward_taper(), same->inverse_taper());
  EXPECT_EQ(same->window()[0], 0.0f);
  EXPECT_EQ(same->synthesis_window()[0], 0.0f);
  // Analysis times synthesis over the two overlapping frames sums to 1.
  const auto &w = same->window();
  const auto &s = same->synthesis_window();
  // Sample j of one frame lands on sample j + 480 of the frame before it. Their window products
  // must add up to 1, or the round trip would modulate the level within every hop.
  for (uint64_t j = 1; j < 480; ++j) EXPECT_NEAR(w[j] * s[j] + w[j + 480] * s[j + 480], 1.0f, 1e-6f) << j;
}

TEST(ResamplingStft, RoundTripReturnsTheInputDelayedByOneHop) {
  for (uint32_t rate : {8000u, 16000u, 22050u, 44100u, 48000u, 96000u, 192000u}) {
    auto stft = ResamplingStft::create(rate, 48000, 481);
    const uint64_t hop = stft->hop_len();
    // A band-limited signal: tones well inside both bands.
    const uint64_t total = 12 * hop;
    std::vector<float> x(total), y(total);
    for (uint64_t n = 0; n < total; ++n) {
      const double t = static_cast<double>(n) / rate;
      x[n] = float(0.5 * std::sin(2 * std::numbers::pi * 440.0 * t) + 0.25 * std::sin(2 * std::numbers::pi * 1234.5 * t));
    }
    // The frame has the model's 481 bins whatever the stream rate is.
    std::vector<std::complex<float>> frame(481);
    for (uint64_t h = 0; h < total / hop; ++h) {
      stft->forward({x.data() + h * hop, hop}, frame);
      stft->inverse(frame, {y.data() + h * hop, hop});
    }
    // The first hop is silence, but for what the tapers take from the stream's
    // abrupt onset (up to 3.4e-3 at 8 kHz, where the top bins lie at 3.8 kHz).
    for (uint64_t n = 0; n < hop; ++n) ASSERT_LT(std::fabs(y[n]), 5e-3f) << rate << ": the first hop is silence";
    float worst = 0.0f;
    // Output hop h carries input hop h - 1. The comparison starts at the third output hop, leaving
    // out the one that carries the abrupt start of the input.
    for (uint64_t n = 2 * hop; n < total; ++n) worst = std::max(worst, std::fabs(y[n] - x[n - hop]));
    EXPECT_LT(worst, 2e-4f) << rate;
  }
}

// Transforms that share tables and work buffers keep their streams apart:
// two of them called in turn on different signals give, hop by hop, the bits
// two transforms of their own give (own FFT lengths and the chirp-z path).
TEST(ResamplingStft, SharedTransformsKeepTheirStreamsApart) {
  for (uint32_t rate : {48000u, 16000u, 44100u}) {
    auto own_a = ResamplingStft::create(rate, 48000, 481), own_b = ResamplingStft::create(rate, 48000, 481);
    auto shared_a = ResamplingStft::create(rate, 48000, 481);
    auto shared_b = shared_a->share();
    const uint64_t hop = own_a->hop_len();
    ASSERT_EQ(shared_b->hop_len(), hop);
    std::mt19937 rng(rate);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    std::vector<std::complex<float>> own_bins(481), shared_bins(481);
    for (int h = 0; h < 8; ++h) {
      for (const auto &[own, shared] : {std::pair{own_a.get(), shared_a.get()}, std::pair{own_b.get(), shared_b.get()}}) {
        std::vector<float> x(hop), own_out(hop), shared_out(hop);
        for (float &v : x) v = noise(rng);
        own->forward(x, own_bins);
        shared->forward(x, shared_bins);
        ASSERT_EQ(std::memcmp(own_bins.data(), shared_bins.data(), sizeof(own_bins[0]) * 481), 0) << rate << " " << h;
        for (auto &b : own_bins) b *= 0.5f;
        own->inverse(own_bins, own_out);
        shared->inverse(own_bins, shared_out);
        ASSERT_EQ(std::memcmp(own_out.data(), shared_out.data(), sizeof(float) * hop), 0) << rate << " " << h;
      }
    }
  }
}

TEST(ResamplingStft, BinsAreZeroFilledOrDropped) {
  auto low = ResamplingStft::create(16000, 48000, 481);  // H = 160
  std::vector<float> noise(160);
  for (uint64_t i = 0; i < 160; ++i) noise[i] = static_cast<float>(std::sin(static_cast<double>(i * i) * 0.731));
  // Prefilled with a nonzero value, so the zeros expected below must have been written by
  // forward().
  std::vector<std::complex<float>> frame(481, {7.0f, 7.0f});
  low->forward(noise, frame);
  // The window covers two hops, so only the second call sees noise in both halves. At 16 kHz the
  // transform has bins 0 to 160; the model's bins from 161 up have no source and must be zero.
  low->forward(noise, frame);
  for (uint64_t k = 161; k < 481; ++k) ASSERT_EQ(frame[k], std::complex<float>{}) << k;
  EXPECT_NE(frame[10], std::complex<float>{});
}

TEST(BlockTools, MixApplyGainAndCrossfade) {
  std::vector<float> a(4, 1.0f), b(4, 0.0f), mono(4);
  float *channels[] = {a.data(), b.data()};
  mix_down_to_mono({channels, 2, 4}, mono);
  EXPECT_EQ(mono, std::vector<float>(4, 0.5f));
  float *one[] = {a.data()};
  mix_down_to_mono({one, 1, 4}, mono);
  EXPECT_EQ(mono, a);

  std::vector<float> c = {1, 2, 3, 4}, d = {5, 6, 7, 8}, m = {10, 10, 10, 10};
  float *cd[] = {c.data(), d.data()};
  mix_mono_into_each_channel(m, {cd, 2, 4}, 0.0f);
  EXPECT_EQ(c, (std::vector<float>{1, 2, 3, 4}));
  // Each sample becomes (1 - mix) * channel + mix * mono: 0.5 * 1 + 0.5 * 10 = 5.5.
  mix_mono_into_each_channel(m, {cd, 2, 4}, 0.5f);
  EXPECT_EQ(c, (std::vector<float>{5.5f, 6, 6.5f, 7}));
  mix_mono_into_each_channel(m, {cd, 2, 4}, 1.0f);
  EXPECT_EQ(d, m);

  std::vector<float> g = {NAN, 1, 2, 3};
  float *gp[] = {g.data()};
  // Unity gain must let a NaN through rather than replace it.
  apply_gain({gp, 1, 4}, 1.0f);
  EXPECT_TRUE(std::isnan(g[0]));
  g[0] = 1;
  apply_gain({gp, 1, 3}, 2.0f);
  EXPECT_EQ(g, (std::vector<float>{2, 2, 4, 3})) << "frames beyond num_frames untouched";
}

TEST(RingbufferLocal, LatencyCapacityAndReset) {
  RingbufferLocal rb;
  // Two channels, a capacity of 10 and a latency of 3, which is queued as zeros: 3 + 7 fills the
  // buffer, and one more sample is refused without changing the occupancy.
  rb.prepare(2, 10, 3);
  EXPECT_EQ(rb.occupancy(0), 3u);
  std::vector<float> seven(7, 1.0f), one(1, 2.0f);
  float *sevens[] = {seven.data(), seven.data()};
  float *ones[] = {one.data(), one.data()};
  EXPECT_TRUE(rb.push_block({sevens, 2, 7}));
  EXPECT_FALSE(rb.push_block({ones, 2, 1}));
  EXPECT_EQ(rb.occupancy(1), 10u);
  // A reset restores the three latency zeros rather than leaving the buffer empty; the pop below
  // returns them.
  rb.reset();
  EXPECT_EQ(rb.occupancy(0), 3u);
  std::vector<float> out(3, 9.0f), out1(3, 9.0f);
  float *outs[] = {out.data(), out1.data()};
  EXPECT_TRUE(rb.pop_block({outs, 2, 3}));
  EXPECT_EQ(out, std::vector<float>(3, 0.0f));
  // Wrapping around the end of the storage keeps the order.
  for (int round = 0; round < 5; ++round) {
    // The buffer is empty at the start of each round. Five rounds of three move 15 samples through
    // a capacity of 10, which takes the positions past the end.
    std::vector<float> in = {float(round), float(round) + 0.5f, float(round) + 0.25f};
    float *ins[] = {in.data(), in.data()};
    ASSERT_TRUE(rb.push_block({ins, 2, 3}));
    std::vector<float> got(3), got1(3);
    float *gots[] = {got.data(), got1.data()};
    ASSERT_TRUE(rb.pop_block({gots, 2, 3}));
    EXPECT_EQ(got, in);
  }
}

TEST(Delay, DelaysEveryChannelByItsLatency) {
  Delay delay;
  delay.prepare(2, 16, 5);
  // With a latency of 5, the impulse at frame 0 comes out at frame 5, index 1 of the second block.
  // The other channel's impulse at frame 3 is due at frame 8, just after that block, so its output
  // stays zero.
  std::vector<float> first = {1, 0, 0, 0}, second(4, 0.0f), other = {0, 0, 0, 3}, other2(4, 0.0f);
  float *block1[] = {first.data(), other.data()};
  delay.process({block1, 2, 4});
  EXPECT_EQ(first, std::vector<float>(4, 0.0f));
  float *block2[] = {second.data(), other2.data()};
  delay.process({block2, 2, 4});
  EXPECT_EQ(second, (std::vector<float>{0, 1, 0, 0}));
  EXPECT_EQ(other2, (std::vector<float>{0, 0, 0, 0}));
}

TEST(NoiseGate, OpensRampsHoldsAndReleases) {
  NoiseGate gate;
  gate.set_sample_rate(48000.0f);
  std::vector<float> silence(4800, 0.0f);
  gate.process(silence);
  EXPECT_EQ(silence, std::vector<float>(4800, 0.0f));
  EXPECT_FALSE(gate.is_open());

  std::vector<float> loud(300, 0.5f);
  gate.process(loud);
  EXPECT_TRUE(gate.is_open());
  EXPECT_GT(loud[0], 0.0f) << "opens on the first sample";
  EXPECT_LT(loud[100], 0.5f);
  // Exact equality with the input requires a gain of exactly 1, not merely close to it.
  EXPECT_EQ(loud[295], 0.5f) << "full gain after about 288 samples";

  // Silence: the envelope falls below the close threshold within ~63 samples,
  // the gain holds for 100 ms, then falls to zero over 400 ms.
  std::vector<float> quiet(64, 0.0f);
  gate.process(quiet);
  EXPECT_FALSE(gate.is_open());
  EXPECT_EQ(gate.gain(), 1.0f);
  // The hold lasts 4800 samples at 48 kHz and starts only when the gate closes, near the end of
  // the 64 quiet samples, so 4700 more stay within it.
  std::vector<float> hold(4700, 0.0f);
  gate.process(hold);
  EXPECT_EQ(gate.gain(), 1.0f) << "still holding before 100 ms";
  // About 100 samples finish the hold and some 9700 fall into the 19200-sample release, roughly
  // half of it. The next 9700 take the gain past its end to 0.
  std::vector<float> release(200 + 9600, 0.0f);
  gate.process(release);
  EXPECT_GT(gate.gain(), 0.0f);
  EXPECT_LT(gate.gain(), 0.6f);
  std::vector<float> rest(9700, 0.0f);
  gate.process(rest);
  EXPECT_EQ(gate.gain(), 0.0f);
}

// Many gates in vector lanes take the same steps as each gate alone, and
// find the energy of the block each would gate, which they leave as it is:
// every lane in its own state (rates, bursts at different times, a not-a-number
// and an infinity in one stream), lane counts that fill the vectors and
// leave tails, block lengths that divide evenly and not.
TEST(NoiseGate, EnergiesOfManyAtOnceMatchOneByOneBitForBit) {
  const float rates[] = {48000.0f, 16000.0f, 44100.0f};
  for (const uint32_t count : {1u, 3u, 4u, 5u, 8u, 9u, 13u}) {
    for (const uint64_t n : {480u, 77u}) {
      std::vector<NoiseGate> alone(count), together(count);
      std::vector<NoiseGate *> gates;
      for (uint32_t i = 0; i < count; ++i) {
        alone[i].set_sample_rate(rates[i % 3]);
        together[i].set_sample_rate(rates[i % 3]);
        gates.push_back(&together[i]);
      }
      std::mt19937 rng(count * 1000 + static_cast<unsigned>(n));
      std::normal_distribution<float> noise(0.0f, 1.0f);
      for (int block = 0; block < 60; ++block) {
        std::vector<std::vector<float>> expected(count, std::vector<float>(n)), actual;
        for (uint32_t i = 0; i < count; ++i) {
          // Loud for a while, then quiet, each stream on its own cycle.
          const bool loud = (block + 3 * static_cast<int>(i)) % (7 + static_cast<int>(i % 4)) < 3;
          for (float &x : expected[i]) x = noise(rng) * (loud ? 0.2f : 0.002f);
          if (i == 2 && block == 5) expected[i][n / 2] = std::nanf("");
          if (i == 2 && block == 9) expected[i][1] = INFINITY;
        }
        actual = expected;
        std::vector<float> energies(count, -1.0f);
        std::vector<const float *> blocks;
        for (const auto &b : actual) blocks.push_back(b.data());
        NoiseGate::energies_of_many(gates.data(), blocks.data(), count, n, energies.data());
        for (uint32_t i = 0; i < count; ++i) {
          ASSERT_EQ(std::memcmp(expected[i].data(), actual[i].data(), n * sizeof(float)), 0) << "left as it is";
          alone[i].process(expected[i]);
          float energy = 0.0f;
          for (float x : expected[i]) energy += x * x;
          ASSERT_EQ(std::bit_cast<uint32_t>(energy), std::bit_cast<uint32_t>(energies[i]))
              << count << " gates, n " << n << ", block " << block << ", gate " << i;
          ASSERT_EQ(alone[i].is_open(), together[i].is_open());
          ASSERT_EQ(std::bit_cast<uint32_t>(alone[i].gain()), std::bit_cast<uint32_t>(together[i].gain()));
          ASSERT_EQ(std::bit_cast<uint32_t>(alone[i].envelope()), std::bit_cast<uint32_t>(together[i].envelope()));
        }
      }
    }
  }
}

TEST(VadDetector, WindowMinimumSpeechAndHold) {
  VadDetector vad;
  vad.setup(48000, 480, 0.05f);
  // Hops last 10 ms, so 0.05 s is five hops, and the window holds one more. The same rule gives
  // 101 for 1 s below.
  EXPECT_EQ(vad.window(), 6u);
  EXPECT_EQ(vad.majority(), 3u);
  EXPECT_TRUE(vad.update(2e-6f)) << "with no minimum, the first loud hop is speech";

  vad.update_parameters(0.05f, 0.03f, 6.0f);
  EXPECT_EQ(vad.minimum_speech_count(), 3u);
  // Drops the loud hop already seen, so the minimum of three (0.03 s) is counted from zero.
  vad.clear();
  EXPECT_FALSE(vad.update(1.0f));
  EXPECT_FALSE(vad.update(1.0f));
  EXPECT_TRUE(vad.update(1.0f)) << "third consecutive loud hop";
  for (int i = 0; i < 20; ++i) vad.update(1.0f);
  // The window of six is full of loud hops here. After three quiet hops three loud ones remain,
  // which still meets the majority of 3; a fourth leaves two and ends speech.
  EXPECT_TRUE(vad.update(0.0f));
  EXPECT_TRUE(vad.update(0.0f));
  EXPECT_TRUE(vad.update(0.0f));
  EXPECT_FALSE(vad.update(0.0f)) << "held for three quiet hops, not four";

  vad.update_parameters(0.05f, 0.0f, 3.0f);
  EXPECT_FALSE(vad.update(1e-4f)) << "quiet at sensitivity 3";
  // A higher sensitivity lowers the level that counts as loud: 1e-4 is quiet at 3 but loud at 6.
  vad.update_parameters(0.05f, 0.0f, 6.0f);
  EXPECT_TRUE(vad.update(1e-4f));

  vad.update_parameters(1.0f, 0.0f, 6.0f);
  EXPECT_EQ(vad.window(), 101u);
  // Carried over to another rate in seconds.
  vad.change_rate(16000, 160);
  // 160 samples at 16 kHz are again 10 ms, so the same duration gives the same number of hops.
  EXPECT_EQ(vad.window(), 101u);
  EXPECT_FALSE(vad.speech());
}

TEST(SmoothVadMixer, FadesWithSpeechOverThirtyMilliseconds) {
  SmoothVadMixer mixer;
  mixer.setup(48000, 480, 0.5f);
  EXPECT_EQ(mixer.fade_length(), 1440);
  // Applied once per sample, this factor leaves 1 % of the distance to the target after 1440
  // samples, which is 30 ms.
  EXPECT_FLOAT_EQ(mixer.coefficient(), std::pow(0.01f, 1.0f / 1440.0f));
  std::vector<float> reference(480, 1.0f), enhanced(480, 0.5f);
  mixer.process(reference, enhanced);  // loud: speech, fading in
  EXPECT_GT(enhanced[479], enhanced[0]);
  EXPECT_LT(enhanced[479], 0.75f);
  // Six hops in all make 2880 samples, twice the fade length, so only about 0.01 * 0.01 of the
  // distance remains.
  for (int hop = 0; hop < 5; ++hop) {
    // process() writes its result into this buffer, so the enhanced input is set up afresh for
    // every hop.
    std::vector<float> e(480, 0.5f);
    mixer.process(reference, e);
  }
  EXPECT_GT(mixer.gain(), 0.98f);
  // Silence in the enhanced signal: the detector holds speech for three quiet
  // hops, then the mix fades out, 99 % of the way in 1440 samples.
  std::vector<float> e(480);
  for (int hop = 0; hop < 3; ++hop) {
    std::fill(e.begin(), e.end(), 0.0f);
    mixer.process(reference, e);
  }
  EXPECT_GT(mixer.gain(), 0.98f);
  for (int hop = 0; hop < 3; ++hop) {
    std::fill(e.begin(), e.end(), 0.0f);
    mixer.process(reference, e);
  }
  // Three hops are exactly one fade length, so a gain that was close to 1 has dropped to about
  // 0.01.
  EXPECT_NEAR(mixer.gain(), 0.01f, 0.001f);
}
