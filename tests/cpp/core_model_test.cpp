/*
 * Follows a model handle through the C interface: created from memory or from a file, queried,
 * then destroyed. The model images are built by helpers and either placed in an aligned buffer or
 * written to a temporary directory, so no model file has to be supplied. Failed loads must return
 * the right code and leave the caller's handle null. Where the C interface shows too little, the
 * tests look at the shared record behind the handle, to see that data is not copied and that
 * references keep it alive. A buffer given to a model has to outlive it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/model_record.h"
#include "qorv.h"
#include "model_bytes.h"

using namespace qorv::testing;

namespace {

// Owns a directory for one test. The destructor removes it with its contents, also when a failed
// ASSERT returns from the test early.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/qorv-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a string literal.
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string write(const std::string &name, const std::vector<uint8_t> &bytes) const {
    const std::string path = path_ + "/" + name;
    // The stream is a temporary that ends with this statement, so the file is flushed and closed
    // before the path is returned and loaded.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Builds a loadable image by default; each test changes just the value it is about. Rate and bins
// go in as the fourth and fifth values of the definition, so their position in the chain matters.
std::vector<uint8_t> model_file(const std::string &id = "dfn-small", uint32_t version = 1, uint32_t rate = 48000,
                                uint32_t bins = 481) {
  FileSpec spec;
  spec.id = id;
  spec.version = version;
  spec.definition.varint(0).varint(0).varint(0).varint(rate).varint(bins).varint(1).varint(0);
  spec.data_region = data_region(4);
  return build_file(spec);
}

}  // namespace

TEST(CoreModel, NullArguments) {
  QorvModel *model = nullptr;
  const auto bytes = model_file();
  AlignedBuffer buffer(bytes);
  uint32_t rate = 0;
  uint64_t frames = 0;
  EXPECT_EQ(qorv_model_create_from_file(nullptr, "x"), QorvErrorCode_NullPointer);
  EXPECT_EQ(qorv_model_create_from_file(&model, nullptr), QorvErrorCode_NullPointer);
  EXPECT_EQ(qorv_model_create_from_buffer(nullptr, buffer.data(), buffer.size()), QorvErrorCode_NullPointer);
  EXPECT_EQ(qorv_model_create_from_buffer(&model, nullptr, 10), QorvErrorCode_NullPointer);
  EXPECT_EQ(model, nullptr) << "nothing is written on failure";
  // This function returns a pointer and no code, so null is its way to report a failure.
  EXPECT_EQ(qorv_model_get_id(nullptr), nullptr);
  EXPECT_EQ(qorv_model_get_optimal_sample_rate(nullptr, &rate), QorvErrorCode_NullPointer);
  EXPECT_EQ(qorv_model_get_optimal_num_frames(nullptr, 48000, &frames), QorvErrorCode_NullPointer);
  // The two calls that follow need a real model, so that the null output pointer is the only thing
  // they can refuse.
  ASSERT_EQ(qorv_model_create_from_buffer(&model, buffer.data(), buffer.size()), QorvErrorCode_Success);
  EXPECT_EQ(qorv_model_get_optimal_sample_rate(model, nullptr), QorvErrorCode_NullPointer);
  EXPECT_EQ(qorv_model_get_optimal_num_frames(model, 48000, nullptr), QorvErrorCode_NullPointer);
  qorv_model_destroy(model);
  qorv_model_destroy(nullptr);
}

TEST(CoreModel, LoadsFromAnAlignedBufferOnly) {
  const auto bytes = model_file("dfn-\xC3\xA9t\xC3\xA9");
  // Both buffers hold the same bytes and the second is shifted by one, so alignment alone decides
  // between the two results.
  AlignedBuffer aligned(bytes), shifted(bytes, 1);
  QorvModel *model = nullptr;
  EXPECT_EQ(qorv_model_create_from_buffer(&model, shifted.data(), shifted.size()), QorvErrorCode_ModelDataUnaligned);
  EXPECT_EQ(model, nullptr);
  ASSERT_EQ(qorv_model_create_from_buffer(&model, aligned.data(), aligned.size()), QorvErrorCode_Success);
  ASSERT_NE(model, nullptr);
  EXPECT_STREQ(qorv_model_get_id(model), "dfn-\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(qorv_model_get_id(model), qorv_model_get_id(model));
  // The buffer is not copied: the decoded model points into it.
  EXPECT_EQ(qorv::core::shared_model_of(model)->model.bytes.data(), aligned.data());
  uint32_t rate = 0;
  EXPECT_EQ(qorv_model_get_optimal_sample_rate(model, &rate), QorvErrorCode_Success);
  EXPECT_EQ(rate, 48000u);
  qorv_model_destroy(model);
}

TEST(CoreModel, LoadFailuresBecomeResultCodes) {
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    QorvErrorCode expected;
  };
  auto corrupt = model_file();
  // Flips a single bit of the last byte. The length and all bytes before it stay as they were, so
  // the loader has to notice changed content.
  corrupt.back() ^= 0x40;
  // The id with a zero byte is built with an explicit length of 5; from the literal alone the
  // string would end at "ab".
  const Case cases[] = {
      {"version 2", model_file("m", 2), QorvErrorCode_ModelVersionUnsupported},
      {"body changed", corrupt, QorvErrorCode_ModelInvalid},
      {"zero byte in id", model_file(std::string("ab\0cd", 5)), QorvErrorCode_ModelInvalid},
      {"too short", {1}, QorvErrorCode_ModelInvalid},
  };
  TempDir dir;
  for (const Case &c : cases) {
    AlignedBuffer buffer(c.bytes);
    QorvModel *model = nullptr;
    EXPECT_EQ(qorv_model_create_from_buffer(&model, buffer.data(), buffer.size()), c.expected) << c.name;
    // The same bytes must give the same code from memory and from a file. Each pass overwrites the
    // previous m.qorv.
    EXPECT_EQ(qorv_model_create_from_file(&model, dir.write("m.qorv", c.bytes).c_str()), c.expected) << c.name;
    EXPECT_EQ(model, nullptr) << c.name;
  }
}

TEST(CoreModel, FileLoading) {
  TempDir dir;
  QorvModel *model = nullptr;
  // The path is both invalid UTF-8 and missing, and the expected code shows that the encoding is
  // judged before the file system is asked.
  EXPECT_EQ(qorv_model_create_from_file(&model, "/nonexistent/\xFF.qorv"), QorvErrorCode_ModelFilePathInvalid);
  EXPECT_EQ(qorv_model_create_from_file(&model, (dir.path() + "/missing.qorv").c_str()),
            QorvErrorCode_FileSystemError);
  // An empty file does exist, so it counts as a bad model and not as a file error. mmap refuses a
  // length of zero, so this size cannot simply be mapped like the others.
  EXPECT_EQ(qorv_model_create_from_file(&model, dir.write("empty.qorv", {}).c_str()), QorvErrorCode_ModelInvalid);
  // Linux lets a directory be opened for reading but not mapped, so a successful open is not
  // enough to accept a path.
  EXPECT_EQ(qorv_model_create_from_file(&model, dir.path().c_str()), QorvErrorCode_FileSystemError);
  const std::string fifo = dir.path() + "/fifo";
  // A plain blocking open of a FIFO for reading waits for a writer. None ever comes here, so a
  // loader that waited would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(qorv_model_create_from_file(&model, fifo.c_str()), QorvErrorCode_FileSystemError)
      << "a FIFO neither blocks nor maps";
  EXPECT_EQ(model, nullptr);

  const std::string path = dir.write("good.qorv", model_file("from-file"));
  ASSERT_EQ(qorv_model_create_from_file(&model, path.c_str()), QorvErrorCode_Success);
  EXPECT_STREQ(qorv_model_get_id(model), "from-file");
  // The mapping stays valid after the file is gone: only the descriptor was closed.
  std::filesystem::remove(path);
  uint32_t rate = 0;
  EXPECT_EQ(qorv_model_get_optimal_sample_rate(model, &rate), QorvErrorCode_Success);
  EXPECT_EQ(qorv::core::shared_model_of(model)->model.bytes.size(), model_file("from-file").size());
  qorv_model_destroy(model);
}

TEST(CoreModel, DescriptorsAreClosed) {
  TempDir dir;
  const std::string path = dir.write("m.qorv", model_file());
  const std::string bad = dir.write("bad.qorv", {1, 2, 3});
  auto open_descriptors = [] {
    // Listing the directory takes a descriptor that appears in the list itself. Both counts
    // include it, so it cancels out in the comparison.
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  const auto before = open_descriptors();
  // Each round makes one successful and one failed load, so a descriptor left open on either path
  // would add 20 to the final count.
  for (int i = 0; i < 20; ++i) {
    QorvModel *model = nullptr;
    ASSERT_EQ(qorv_model_create_from_file(&model, path.c_str()), QorvErrorCode_Success);
    qorv_model_destroy(model);
    EXPECT_EQ(qorv_model_create_from_file(&model, bad.c_str()), QorvErrorCode_ModelInvalid);
  }
  EXPECT_EQ(open_descriptors(), before);
}

// The expected values follow (bins - 1) * rate / model_rate: 480 * 44100 / 48000 = 441, and 480 *
// 22050 / 48000 = 220.5, which becomes 221. With 0 bins the ratio is -1, so the subtraction must
// not wrap around as an unsigned one would.
TEST(CoreModel, OptimalNumFrames) {
  struct Case {
    uint32_t model_rate, bins, rate;
    uint64_t expected;
  };
  const Case cases[] = {
      {48000, 481, 48000, 480}, {48000, 481, 44100, 441}, {48000, 481, 16000, 160},
      {48000, 481, 22050, 221},  // 220.5 rounds away from zero
      {48000, 481, 0, 0},        {16000, 161, 8000, 80},  {48000, 0, 48000, 0},  // negative ratio saturates at 0
      {0, 481, 48000, 18446744073709551615ull},  // infinite ratio saturates at the largest count
      {0, 1, 48000, 0},                          // 0/0 is not a number: 0
  };
  for (const Case &c : cases) {
    const auto bytes = model_file("m", 1, c.model_rate, c.bins);
    AlignedBuffer buffer(bytes);
    QorvModel *model = nullptr;
    ASSERT_EQ(qorv_model_create_from_buffer(&model, buffer.data(), buffer.size()), QorvErrorCode_Success);
    // No row expects 7, so an output that was never written shows up even where the right answer
    // is 0.
    uint64_t frames = 7;
    EXPECT_EQ(qorv_model_get_optimal_num_frames(model, c.rate, &frames), QorvErrorCode_Success);
    EXPECT_EQ(frames, c.expected) << c.model_rate << " " << c.bins << " " << c.rate;
    qorv_model_destroy(model);
  }
}

// Follows the reference count: 1 after creation, 2 after retain, 1 after the handle is destroyed,
// and 0 after the final release.
TEST(CoreModel, RecordOutlivesTheHandleWhileReferenced) {
  TempDir dir;
  const std::string path = dir.write("m.qorv", model_file("shared"));
  QorvModel *model = nullptr;
  ASSERT_EQ(qorv_model_create_from_file(&model, path.c_str()), QorvErrorCode_Success);
  // Fetched while the handle is still valid, since the handle must not be used once it has been
  // destroyed.
  qorv::core::SharedModel *shared = qorv::core::shared_model_of(model);
  qorv::core::retain(shared);  // what a processor does when it is created
  qorv_model_destroy(model);
  // Still mapped and decoded: the bytes can be read.
  EXPECT_EQ(shared->model.id, "shared");
  // Reads through the file mapping, which would fault if destroying the handle had unmapped it.
  EXPECT_EQ(shared->model.bytes[2], 0x3D);
  EXPECT_EQ(shared->strong.load(), 1u);
  // Gives up the last reference, so shared must not be used after this line.
  qorv::core::release(shared);
}
