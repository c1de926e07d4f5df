/*
 * Pins how the numeric result codes of the C interface become C++ values in the client layer. A
 * code goes through check(), whose Status is either ok, an error holding a QorvError with its kind
 * and text, or a fault, which is kept apart from errors. The remaining tests build a download
 * error directly from a message and check the helpers that wrap the version queries and decode C
 * strings.
 */
#include <gtest/gtest.h>

#include "client/error.h"
#include "qorv.h"

using qorv::client::check;
using qorv::client::QorvError;
using Kind = QorvError::Kind;

// Success and the null pointer code are left out because neither yields an error value; the next
// test covers them.
TEST(ClientError, EveryCoreCodeMapsToItsKindAndText) {
  struct Row {
    // A plain integer, so that rows can hold numbers for which no code is defined.
    uint32_t code;
    Kind kind;
    const char *text;
  };
  // Unknown codes keep their number in the text, printed as unsigned: the largest one reads
  // 4294967295, not -1.
  const Row rows[] = {
      {2, Kind::ParameterOutOfRange,
       "Parameter value is outside the acceptable range. Check documentation for valid values."},
      {3, Kind::ModelNotInitialized,
       "Processor must be initialized before calling this operation. Call `Processor::initialize` first."},
      {4, Kind::AudioConfigUnsupported,
       "Audio configuration (samplerate, num_channels, num_frames) is not supported by the model"},
      {5, Kind::AudioConfigMismatch, "Audio buffer configuration differs from the one provided during initialization"},
      {7, Kind::InternalError, "Internal error occurred. Contact support."},
      {8, Kind::ParameterFixed, "The requested parameter is read-only for this model type and cannot be modified."},
      {100, Kind::ModelInvalid, "The model file is invalid or corrupted. Verify the file is correct."},
      {101, Kind::ModelVersionUnsupported, "The model file version is not compatible with this SDK version."},
      {102, Kind::ModelFilePathInvalid, "The path to the model file is invalid"},
      {103, Kind::FileSystemError,
       "The model file cannot be opened due to a filesystem error. Verify that the file exists."},
      {104, Kind::ModelDataUnaligned, "The model data is not aligned to 64 bytes."},
      {6, Kind::Unknown, "Unknown error code: 6"},
      {9, Kind::Unknown, "Unknown error code: 9"},
      {99, Kind::Unknown, "Unknown error code: 99"},
      {105, Kind::Unknown, "Unknown error code: 105"},
      {200, Kind::Unknown, "Unknown error code: 200"},
      {4294967295u, Kind::Unknown, "Unknown error code: 4294967295"},
  };
  for (const Row &row : rows) {
    const qorv::client::Status status = check(row.code);
    // Stops the test on failure, since the lines below read error(), which needs a status that
    // holds one.
    ASSERT_TRUE(status.is_error()) << row.code;
    EXPECT_EQ(status.error().kind(), row.kind) << row.code;
    EXPECT_EQ(status.error().display(), row.text) << row.code;
    // A known kind stands for one code in this table, but Unknown covers many, so the number
    // itself has to survive.
    if (row.kind == Kind::Unknown) {
      EXPECT_EQ(status.error().code(), row.code);
    }
  }
}

TEST(ClientError, SuccessAndNullPointerAreNotErrorValues) {
  EXPECT_TRUE(check(QorvErrorCode_Success).ok());
  const qorv::client::Status null_pointer = check(QorvErrorCode_NullPointer);
  EXPECT_TRUE(null_pointer.is_fault());
  EXPECT_FALSE(null_pointer.fault().text.empty());
}

TEST(ClientError, DownloadErrorKeepsDetails) {
  // details() gives the message back unchanged, while display() puts a fixed prefix before it.
  const QorvError error = QorvError::model_download("HTTP status 404 for manifest.json");
  EXPECT_EQ(error.kind(), Kind::ModelDownload);
  EXPECT_EQ(error.details(), "HTTP status 404 for manifest.json");
  EXPECT_EQ(error.display(), "Model download error: HTTP status 404 for manifest.json");
}

TEST(ClientError, VersionsAndTextDecoding) {
  EXPECT_EQ(qorv::client::sdk_version(), "0.14.0");
  EXPECT_EQ(qorv::client::compatible_model_version(), 1u);
  EXPECT_EQ(qorv::client::text_or_unknown(nullptr), "unknown");
  // The byte FF cannot occur in UTF-8, and one such byte replaces the whole text, not just itself.
  // The valid two-byte sequence below passes unchanged.
  EXPECT_EQ(qorv::client::text_or_unknown("dfn3-\xFF"), "unknown");
  EXPECT_EQ(qorv::client::text_or_unknown("dfn3-\xC3\xA9"), "dfn3-\xC3\xA9");
}
