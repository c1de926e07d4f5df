/*
 * Builds model files in memory, decodes them with Model::deserialize and checks either the decoded
 * fields or the exact text of the error. A test fills a FileSpec or edits finished bytes,
 * build_file supplies lengths, checksums and padding, and outcome() reduces the result to one
 * comparable string. Files assembled by build_file keep valid framing, so a bad definition reaches
 * the definition decoder, while edits made afterwards leave stale checksums and show which check
 * runs first. Decoded tensors point into the input bytes, so the buffer has to outlive the Model.
 */
#include <gtest/gtest.h>

#include <thread>

#include "model/decode_context.h"
#include "model/model_file.h"
#include "model_bytes.h"

using namespace qorv::testing;
using qorv::model::Activation;
using qorv::model::UpsampleConv;
using qorv::model::deserialization::current_data_region;
using qorv::model::deserialization::Model;
using qorv::model::deserialization::ModelNetwork;
using qorv::model::error::Error;

namespace {

std::variant<Model, Error> decode(const std::vector<uint8_t> &file, size_t misalign = 0) {
  // Holding each buffer through a unique_ptr keeps its bytes at one address when the vector grows,
  // so models decoded by earlier calls stay valid until the program ends. The list has no lock;
  // the test with several threads calls Model::deserialize itself.
  static std::vector<std::unique_ptr<AlignedBuffer>> keep;  // decoded models borrow the bytes
  keep.push_back(std::make_unique<AlignedBuffer>(file, misalign));
  return Model::deserialize({keep.back()->data(), keep.back()->size()});
}

// Folds success and failure into one string, so a mismatch prints the error that actually arose.
std::string outcome(const std::variant<Model, Error> &result) {
  if (const Error *e = std::get_if<Error>(&result)) return e->describe();
  return "ok";
}

// The 8 floats give a 32-byte data region, which no tensor refers to; it is there for the length,
// checksum and padding checks to cover.
std::vector<uint8_t> none_file(Bytes definition = none_definition()) {
  FileSpec spec;
  spec.definition = std::move(definition);
  spec.data_region = data_region(8);
  return build_file(spec);
}

std::vector<uint8_t> dfn_file(const DfnOptions &options = {}, uint32_t network = 2) {
  FileSpec spec;
  spec.definition = dfn_definition(options, network);
  // 20 floats make 80 bytes, exactly what the default record refers to: the filterbanks use [0,
  // 64) and the other tensors [64, 80). A smaller region would make those tensors fail their
  // bounds check.
  spec.data_region = data_region(20);
  return build_file(spec);
}

// The first two bytes hold the header length, low byte first: {200, 0} reads as 200. The length
// does not count these two bytes, so the body starts at 2 + header_length(file).
size_t header_length(const std::vector<uint8_t> &file) { return file[0] | (file[1] << 8); }

}  // namespace

TEST(ModelReader, DecodesTheHeaderAndSettingsOfAModelWithoutNetwork) {
  // The ratios are exact binary fractions, so they can be compared with == after the trip through
  // four bytes.
  const auto file = none_file(none_definition(0.25f, 0.75f));
  auto result = decode(file);
  ASSERT_EQ(outcome(result), "ok");
  const Model &m = std::get<Model>(result);
  EXPECT_EQ(m.id, "test-model");
  EXPECT_EQ(m.header.version, 1u);
  EXPECT_EQ(m.header.body_length, file.size() - 2 - header_length(file));
  // The three sizes cover two integer forms: 1000 is stored as marker 251 with two bytes, while
  // 70000 and 5000000 need marker 252 with four.
  EXPECT_EQ(m.state_arena_size, 1000u);
  EXPECT_EQ(m.stack_arena_size, 70000u);
  EXPECT_EQ(m.heap_arena_size, 5000000u);
  EXPECT_EQ(m.sample_rate, 48000u);
  EXPECT_EQ(m.num_bins, 481u);
  EXPECT_EQ(m.spec_shift, 2u);
  EXPECT_EQ(m.network, ModelNetwork::None);
  EXPECT_EQ(m.dfn, nullptr);
  EXPECT_EQ(m.fixed_mix_ratio, 0.25f);
  EXPECT_EQ(m.smooth_mix_ratio, 0.75f);
  EXPECT_EQ(m.bytes.size(), file.size());
  EXPECT_EQ(current_data_region(), nullptr) << "the decode context is emptied after success";
}

// Several inputs are wrong in two ways at once, and the error expected tells which check comes
// first. Reordering the reader's checks therefore breaks this test even if each check still works.
TEST(ModelReader, ContainerFailuresInCheckOrder) {
  const auto valid = none_file();
  const size_t h = header_length(valid);
  // Edits a copy of a finished file without recomputing anything. In the copy, byte 7 is the
  // version, byte 8 the id length and byte 9 the first letter of the id, after two length bytes
  // and five signature bytes.
  auto with = [&](auto edit) {
    auto f = valid;
    edit(f);
    return f;
  };
  FileSpec v2;
  v2.version = 2;
  v2.definition = none_definition();
  v2.data_region = data_region(8);
  FileSpec bad_signature = v2;
  bad_signature.version = 1;
  bad_signature.signature[4] = 0x18;
  FileSpec bad_utf8 = bad_signature;
  bad_utf8.signature = {0x3D, 0x8B, 0x52, 0xE7, 0x19};
  // 0xC3 opens a two-byte UTF-8 sequence, but the id ends there, so the sequence is incomplete.
  bad_utf8.id = "model-\xC3";

  struct Case {
    const char *name;
    std::vector<uint8_t> file;
    std::string expected;
  };
  // Header fields are decoded before the signature is compared: five zero bytes and a lone 252
  // give Truncated(4), not BadSignature. The version is judged before the header checksum, as
  // version 2 with the old checksum shows. The last case sets the top byte of the four-byte
  // definition length, which also spoils the body checksum, yet the overlong section is reported
  // first. Its expected number is the claimed length minus the bytes left after the length field;
  // one low byte is enough because the definition is shorter than 256 bytes.
  const Case cases[] = {
      {"empty", {}, "Decode: Truncated(2)"},
      {"one byte", {7}, "Decode: Truncated(1)"},
      {"header longer than the file", {200, 0, 1, 2, 3}, "Decode: Truncated(197)"},
      {"header length 4", {4, 0, 0x3D, 0x8B, 0x52, 0xE7}, "Decode: Truncated(1)"},
      {"header fields missing", {5, 0, 0x3D, 0x8B, 0x52, 0xE7, 0x19}, "Decode: Truncated(1)"},
      {"bad signature", build_file(bad_signature), "BadSignature"},
      {"bad signature and undecodable header", {6, 0, 0, 0, 0, 0, 0, 252}, "Decode: Truncated(4)"},
      {"invalid UTF-8 id", build_file(bad_utf8), "Decode: InvalidUtf8"},
      {"version marker 254", with([](auto &f) { f[7] = 254; }), "Decode: InvalidMarker(254)"},
      {"version 2, checksum recomputed", build_file(v2), "UnsupportedVersion(1, 2)"},
      {"version 2, old checksum", with([](auto &f) { f[7] = 2; }), "UnsupportedVersion(1, 2)"},
      {"id letter changed", with([](auto &f) { f[9] = 'T'; }), "HeaderChecksum"},
      {"byte appended", with([](auto &f) { f.push_back(0); }),
       "LengthMismatch(" + std::to_string(valid.size()) + ", " + std::to_string(valid.size() + 1) + ")"},
      {"data byte changed", with([](auto &f) { f.back() ^= 1; }), "BodyChecksum"},
      {"definition length past the body", with([&](auto &f) { f[2 + h + 3] = 0x10; }),
       "Decode: Truncated(" + std::to_string((0x10ull << 24) + (valid[2 + h]) - (valid.size() - 2 - h - 4)) + ")"},
  };
  for (const Case &c : cases) EXPECT_EQ(outcome(decode(c.file)), c.expected) << c.name;
  EXPECT_EQ(outcome(decode(valid, 1)), "Unaligned(64)");
  // A 32-byte offset would satisfy ordinary vector alignment, so this pins the requirement to the
  // full 64 bytes.
  EXPECT_EQ(outcome(decode(valid, 32)), "Unaligned(64)");
  EXPECT_EQ(outcome(decode(valid, 0)), "ok");
}

TEST(ModelReader, HeaderLengthFieldsBeyondTheChecksumAreIgnored) {
  FileSpec spec;
  spec.definition = none_definition();
  spec.data_region = data_region(8);
  // The tail is counted in the header length but not covered by the header checksum. The reader
  // has to find the body from the stored length, not from where its last known field ended.
  spec.header_tail = {0xFF, 0xFE, 0x00};
  EXPECT_EQ(outcome(decode(build_file(spec))), "ok");
}

// Each ratio is a tag byte, followed by four bytes when the tag is 1. The end of the section
// stands for an absent value, so a lone extra 0 reads as an absent fixed ratio and then an absent
// smooth one, while a byte after both ratios is an error.
TEST(ModelReader, MixRatiosArePresentOnlyWhileBytesRemain) {
  struct Case {
    const char *name;
    Bytes definition;
    std::string expected;
    std::optional<float> fixed, smooth;
  };
  Bytes both_and_extra = none_definition(0.5f, 0.25f);
  both_and_extra.u8(0);
  Bytes tag0 = none_definition();
  tag0.u8(0);
  Bytes tag2 = none_definition();
  tag2.u8(2);
  Bytes long_form = none_definition(0.5f);
  const Case cases[] = {
      {"section ends after the network", none_definition(), "ok", std::nullopt, std::nullopt},
      {"only fixed", none_definition(0.5f), "ok", 0.5f, std::nullopt},
      {"both", none_definition(0.5f, 0.25f), "ok", 0.5f, 0.25f},
      {"explicit absent tags", none_definition(std::nullopt, std::nullopt, true), "ok", std::nullopt, std::nullopt},
      {"both and one byte more", both_and_extra, "Decode: Trailing bytes in model definition section", {}, {}},
      {"extra tag 0 after the network", tag0, "ok", std::nullopt, std::nullopt},
      {"extra tag 2 after the network", tag2, "Decode: UnexpectedVariant(Option<f32>, 2)", {}, {}},
  };
  for (const Case &c : cases) {
    auto result = decode(none_file(c.definition));
    ASSERT_EQ(outcome(result), c.expected) << c.name;
    // A failed decode holds no Model, and std::get would throw; the ratios listed for failing
    // cases are never compared.
    if (c.expected != "ok") continue;
    EXPECT_EQ(std::get<Model>(result).fixed_mix_ratio, c.fixed) << c.name;
    EXPECT_EQ(std::get<Model>(result).smooth_mix_ratio, c.smooth) << c.name;
  }
}

TEST(ModelReader, VariableLengthIntegers) {
  // Writes the seven settings of a model without network, leaving the first arena size and the
  // sample rate to the caller as raw encodings. One is a 64-bit field and the other a narrower
  // one, so the same marker can be tried on both.
  auto settings = [](Bytes arena_size, Bytes rate) {
    Bytes d;
    d.append(arena_size).varint(0).varint(0).append(rate).varint(481).varint(0).varint(0);
    return d;
  };
  Bytes plain, long_size, long_rate, marker_253_size, marker_253_rate, marker_255;
  plain.varint(300);
  long_size.u8(251).le(5, 2);  // a longer form than needed is accepted
  long_rate.u8(252).le(16000, 4);
  marker_253_size.u8(253).le(uint64_t{1} << 40, 8);
  // 16000 would fit the field, but the eight-byte marker itself is refused there. The arena size
  // accepts the same marker and keeps 1 << 40 whole.
  marker_253_rate.u8(253).le(16000, 8);
  marker_255.u8(255);
  Bytes rate;
  rate.varint(16000);

  auto ok = decode(none_file(settings(long_size, long_rate)));
  ASSERT_EQ(outcome(ok), "ok");
  EXPECT_EQ(std::get<Model>(ok).state_arena_size, 5u);
  EXPECT_EQ(std::get<Model>(ok).sample_rate, 16000u);
  auto big = decode(none_file(settings(marker_253_size, rate)));
  ASSERT_EQ(outcome(big), "ok");
  EXPECT_EQ(std::get<Model>(big).state_arena_size, uint64_t{1} << 40);
  EXPECT_EQ(outcome(decode(none_file(settings(plain, marker_253_rate)))), "Decode: InvalidMarker(253)");
  EXPECT_EQ(outcome(decode(none_file(settings(marker_255, rate)))), "Decode: InvalidMarker(255)");
  // A marker whose value runs past the section is truncated by what is missing.
  Bytes cut;
  // Marker 252 promises four bytes and two follow, so two are missing. Padding and data come after
  // the definition in the file, and the error shows that the reader does not borrow from them.
  cut.varint(1).varint(2).varint(3).u8(252).le(7, 2);
  EXPECT_EQ(outcome(decode(none_file(cut))), "Decode: Truncated(2)");
}

TEST(ModelReader, DataRegionStartsAtTheNext64ByteBoundary) {
  bool saw_padding_free = false, saw_padded = false;
  // Lengthening the id shifts the end of the definition, so the loop meets many different padding
  // lengths. The two flags prove that it met both an already aligned end and one that needs
  // padding.
  for (size_t id_length = 1; id_length <= 64; ++id_length) {
    FileSpec spec;
    spec.id = std::string(id_length, 'x');
    spec.definition = dfn_definition();
    spec.data_region = data_region(20);
    const auto file = build_file(spec);
    AlignedBuffer buffer(file);
    auto result = Model::deserialize({buffer.data(), buffer.size()});
    ASSERT_EQ(outcome(result), "ok") << id_length;
    // The 6 is the two-byte header length plus the four-byte definition length.
    const size_t definition_end = 6 + header_length(file) + spec.definition.size();
    // An end at 130 leaves remainder 2 and needs 62 bytes; an end at 128 needs none. Without the
    // outer modulo the second case would give 64.
    const size_t padding = (64 - definition_end % 64) % 64;
    // The filterbank is stored at offset 0, so its address is the start of the data region.
    const auto *filterbank = reinterpret_cast<const uint8_t *>(std::get<Model>(result).dfn->erb_filterbank.data());
    EXPECT_EQ(filterbank, buffer.data() + definition_end + padding) << id_length;
    (padding == 0 ? saw_padding_free : saw_padded) = true;
  }
  EXPECT_TRUE(saw_padding_free && saw_padded);
}

TEST(ModelReader, MissingPaddingIsTruncated) {
  for (size_t dropped : {1u, 3u}) {
    FileSpec spec;
    spec.definition = none_definition();
    // build_file subtracts drop_padding from an unsigned count, so the file must need at least as
    // much padding as is dropped. With no data region, the body simply ends that many bytes before
    // the boundary, with lengths and checksums that agree, and only the padding check can fail.
    spec.id = "id";  // leaves more than 3 bytes of padding
    spec.drop_padding = dropped;
    EXPECT_EQ(outcome(decode(build_file(spec))), "Decode: Truncated(" + std::to_string(dropped) + ")");
  }
}

TEST(ModelReader, DecodesTheNetworkRecordWithBorrowedTensors) {
  const auto file = dfn_file();
  // Declared before the result so that it is destroyed after it; the tensors read from this
  // memory.
  AlignedBuffer buffer(file);
  auto result = Model::deserialize({buffer.data(), buffer.size()});
  ASSERT_EQ(outcome(result), "ok");
  const Model &m = std::get<Model>(result);
  ASSERT_EQ(m.network, ModelNetwork::Dfn2);
  ASSERT_NE(m.dfn, nullptr);
  const auto &d = *m.dfn;
  EXPECT_EQ(d.fft_size, 960u);
  EXPECT_EQ(d.hop_size, 480u);
  EXPECT_EQ(d.erb_bands, 32u);
  EXPECT_EQ(d.df_bins, 96u);
  EXPECT_EQ(d.df_frames, 5u);
  EXPECT_EQ(d.df_lookahead, 2u);
  EXPECT_EQ(d.conv_lookahead, 2u);
  EXPECT_EQ(d.input_kernel.first, 3u);
  EXPECT_EQ(d.input_kernel.second, 3u);
  EXPECT_EQ(d.conv_kernel.first, 1u);
  EXPECT_EQ(d.conv_kernel.second, 3u);
  EXPECT_EQ(d.conv_channels, 64u);
  EXPECT_FALSE(d.separable);
  EXPECT_EQ(d.upsample, UpsampleConv::PixelShuffle);
  EXPECT_EQ(d.gru_hidden_size, 256u);
  EXPECT_EQ(d.encoder_gru_layers, 1u);
  EXPECT_EQ(d.linear_groups, 8u);
  EXPECT_EQ(d.erb_output_activation, Activation::Sigmoid);
  EXPECT_EQ(d.df_output_activation, Activation::Tanh);

  // Tensors point into the data region, with rank, shape and strides as stored.
  const size_t definition_end = 6 + header_length(file) + dfn_definition().size();
  const uint8_t *region = buffer.data() + definition_end + (64 - definition_end % 64) % 64;
  const auto &fb = d.erb_filterbank;
  EXPECT_EQ(fb.storage_kind(), qorv::tensor::StorageKind::Borrowed);
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(fb.data()), region);
  // The count comes from the byte range: 64 bytes of four-byte floats are 16 elements.
  EXPECT_EQ(fb.len(), 16u);
  EXPECT_EQ(fb.ndim(), 2u);
  EXPECT_EQ(fb.shape4(), (qorv::tensor::Dims{1, 1, 4, 4}));
  // data_region stores i * 0.5 at index i, so element 3 is 1.5.
  EXPECT_EQ(fb.data()[3], 1.5f);
  // Its strides end in {1, 4} where a row-major 4 by 4 tensor has {4, 1}: the same 16 floats read
  // as the transpose, without a copy.
  EXPECT_FALSE(d.erb_inverse_filterbank.is_standard_layout());
  EXPECT_EQ(d.erb_inverse_filterbank.data(), fb.data()) << "tensors with the same offsets share elements";
  const auto &embed_bias = d.encoder.spec_embed.linears[0]->bias;
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(embed_bias.data()), region + 64);

  // Optional parts as written.
  EXPECT_FALSE(d.encoder.erb_in_conv.pointwise.has_value());
  // dfn_definition gives a pointwise part to every second encoder convolution, so the first lacks
  // one and the second has one, written without bias.
  EXPECT_TRUE(d.encoder.erb_conv1.pointwise.has_value());
  EXPECT_TRUE(d.encoder.erb_conv1.pointwise->bias.is_absent());
  EXPECT_FALSE(d.erb_decoder.skip0.norm.has_value());
  EXPECT_EQ(d.encoder.spec_embed.group_count, 8u);
  EXPECT_TRUE(d.encoder.enc_gru.layers[0].has_value());
  EXPECT_FALSE(d.encoder.enc_gru.layers[1].has_value());
  EXPECT_FALSE(d.encoder.enc_gru.linear_out.has_value());
  EXPECT_TRUE(d.erb_decoder.dec_gru.linear_out.has_value());
  EXPECT_EQ(d.df_decoder.coef_out.linears[7]->weight.len(), 4u);
  // linear_out is written with one group present and the other seven slots tagged absent.
  EXPECT_EQ(d.erb_decoder.dec_gru.linear_out->linears[1], std::nullopt);

  // Discriminant 1 is followed by the same record layout as 2; only the network value differs.
  auto dfn1 = decode(dfn_file({}, 1));
  ASSERT_EQ(outcome(dfn1), "ok");
  EXPECT_EQ(std::get<Model>(dfn1).network, ModelNetwork::Dfn1);
}

TEST(ModelReader, NetworkRecordFailures) {
  struct Case {
    const char *name;
    DfnOptions options;
    uint32_t network;
    std::string expected;
    const char *layer = "";  // the record the failure arose in
  };
  auto opt = [](auto edit) {
    DfnOptions o;
    edit(o);
    return o;
  };
  // Each tensor case isolates one rule, or shows which rule wins. [2, 10) has a valid length of 8
  // but a bad start, and [0, 6) a valid start but a bad length. Ends 81 and 83 break both the
  // 80-byte region and the multiple of 4, and the bounds error is the one reported. Failures
  // outside a named record leave the layer empty.
  const Case cases[] = {
      {"network 3", {}, 3, "Decode: UnexpectedVariant(ModelNetwork, 3)"},
      {"separable 2", opt([](auto &o) { o.separable = 2; }), 2, "Decode: InvalidFlag(2)"},
      {"upsample 2", opt([](auto &o) { o.upsample = 2; }), 2, "Decode: UnexpectedVariant(UpsampleConv, 2)"},
      {"activation 4", opt([](auto &o) { o.erb_activation = 4; }), 2, "Decode: UnexpectedVariant(Activation, 4)"},
      {"optional tag 2", opt([](auto &o) { o.grouped_linear_tag = 2; }), 2,
       "Decode: UnexpectedVariant(Option<LinearParams>, 2)", "encoder.spec_embed.linears[0]"},
      {"tensor end past the region", opt([](auto &o) { o.fb_end = 81; }), 2,
       "Decode: Tensor offsets outside of data region", "erb_filterbank"},
      {"tensor end before start", opt([](auto &o) { o.fb_start = 8, o.fb_end = 4; }), 2,
       "Decode: Tensor offsets outside of data region", "erb_filterbank"},
      {"tensor start not 4-aligned", opt([](auto &o) { o.fb_start = 2, o.fb_end = 10; }), 2,
       "Decode: Tensor data is not properly aligned", "erb_filterbank"},
      {"tensor length not a multiple of 4", opt([](auto &o) { o.fb_start = 0, o.fb_end = 6; }), 2,
       "Decode: Tensor byte length is not a multiple of element size", "erb_filterbank"},
      {"bad offsets and bad length", opt([](auto &o) { o.fb_start = 0, o.fb_end = 83; }), 2,
       "Decode: Tensor offsets outside of data region", "erb_filterbank"},
      {"tensor rank 5", opt([](auto &o) { o.fb_ndim = 5; }), 2, "Decode: Tensor rank is above 4", "erb_filterbank"},
  };
  for (const Case &c : cases) {
    const auto result = decode(dfn_file(c.options, c.network));
    EXPECT_EQ(outcome(result), c.expected) << c.name;
    if (const Error *e = std::get_if<Error>(&result)) {
      EXPECT_STREQ(e->layer.c_str(), c.layer) << c.name;
    }
    // The early return on an error must clear the context as well, or a pointer to this file's
    // data would remain after the call.
    EXPECT_EQ(current_data_region(), nullptr) << "the decode context is emptied after failure: " << c.name;
  }
}

TEST(ModelReader, TensorEdgeOffsets) {
  auto filterbank = [](uint64_t start, uint64_t end) {
    DfnOptions o;
    o.fb_start = start;
    o.fb_end = end;
    auto result = decode(dfn_file(o));
    EXPECT_EQ(outcome(result), "ok");
    return std::get<Model>(result).dfn->erb_filterbank.len();
  };
  // The shape still says 4 by 4 here, so a length of 0 shows that the element count follows the
  // offsets.
  EXPECT_EQ(filterbank(12, 12), 0u) << "start = end: no elements";
  EXPECT_EQ(filterbank(0, 80), 20u) << "end at the region's length";
}

TEST(ModelReader, TruncationInsideTheNetworkRecord) {
  Bytes whole = dfn_definition();
  // The first 8 bytes are exactly two settings, 4096 in three bytes and 65536 in five, so that cut
  // falls between integers. The last cut removes just the final stride of the inverse filterbank,
  // which is why the error names that record.
  for (size_t cut : {size_t{8}, whole.size() / 2, whole.size() - 1}) {
    Bytes part;
    part.data.assign(whole.data.begin(), whole.data.begin() + static_cast<long>(cut));
    FileSpec spec;
    spec.definition = part;
    spec.data_region = data_region(20);
    const auto decoded = decode(build_file(spec));
    const std::string result = outcome(decoded);
    // rfind with position 0 matches only at the start, so this is a prefix test; the number of
    // missing bytes depends on the cut.
    EXPECT_EQ(result.rfind("Decode: Truncated(", 0), 0u) << cut << ": " << result;
    if (cut == whole.size() - 1) {
      ASSERT_TRUE(std::holds_alternative<Error>(decoded));
      EXPECT_STREQ(std::get<Error>(decoded).layer.c_str(), "erb_inverse_filterbank") << "the record cut short";
    }
  }
}

// The threads decode one shared, read-only buffer. The context that is set and emptied during a
// decode has to be separate for each thread, or one thread finishing could empty it while another
// still resolves tensors.
TEST(ModelReaderConcurrency, DecodesOnSeveralThreadsAtOnce) {
  const auto file = dfn_file();
  AlignedBuffer buffer(file);
  std::vector<std::thread> threads;
  // Threads only count successes, and the check runs after the joins: 4 threads of 50 decodes make
  // 200.
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto result = Model::deserialize({buffer.data(), buffer.size()});
        if (std::holds_alternative<Model>(result)) ++ok;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(ok.load(), 200);
}
