/*
 * Checks the parts of the C interface that need no model, namely the version queries and the error
 * texts, and the UTF-8 validator of the text library. The error and UTF-8 tests walk a table of
 * inputs and expected results. Strings from the C interface are also compared by address across
 * two calls, because a caller may keep such a pointer and never frees it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "qorv.h"
#include "text/utf8.h"

TEST(CoreApi, VersionQueries) {
  const char *version = qorv_get_sdk_version();
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version, "0.14.0");
  // On two char pointers EXPECT_EQ compares addresses, where EXPECT_STREQ above compares
  // characters.
  EXPECT_EQ(version, qorv_get_sdk_version()) << "the version string must be static";
  EXPECT_EQ(qorv_get_compatible_model_version(), 1u);
}

TEST(CoreApi, ErrorStrings) {
  struct Case {
    // The code type accepts any 32-bit number, which lets the table include values without a
    // defined code.
    QorvErrorCode code;
    const char *text;
  };
  const Case cases[] = {
      {QorvErrorCode_Success, "success"},
      {QorvErrorCode_NullPointer, "a required pointer argument is null"},
      {QorvErrorCode_ParameterOutOfRange, "parameter value outside its range or not a number"},
      {QorvErrorCode_ModelNotInitialized, "processor not initialized"},
      {QorvErrorCode_AudioConfigUnsupported, "audio configuration not supported"},
      {QorvErrorCode_AudioConfigMismatch, "audio block does not match the configuration"},
      {QorvErrorCode_InternalError, "internal error"},
      {QorvErrorCode_ParameterFixed, "parameter is read-only for this model"},
      {QorvErrorCode_ModelInvalid, "model data invalid or corrupted"},
      {QorvErrorCode_ModelVersionUnsupported, "model format version not supported"},
      {QorvErrorCode_ModelFilePathInvalid, "model file path is not valid UTF-8"},
      {QorvErrorCode_FileSystemError, "model file could not be opened or mapped"},
      {QorvErrorCode_ModelDataUnaligned, "model data not aligned to 64 bytes"},
      // Values between and beyond the defined codes.
      {6, "unknown error"},
      {9, "unknown error"},
      {99, "unknown error"},
      {105, "unknown error"},
      {0xFFFFFFFFu, "unknown error"},
  };
  for (const Case &c : cases) {
    const char *text = qorv_error_string(c.code);
    ASSERT_NE(text, nullptr) << "code " << c.code;
    EXPECT_STREQ(text, c.text) << "code " << c.code;
    EXPECT_EQ(text, qorv_error_string(c.code)) << "code " << c.code << ": the text must be static";
  }
}

TEST(CoreApi, Utf8Validation) {
  struct Case {
    const char *bytes;
    bool valid;
  };
  // Two rows sit on either side of the upper limit: F4 8F BF BF decodes to 10FFFF and F4 90 80 80
  // to 110000. The overlong C0 AF carries the bits 00000 and 101111, which make 2F, a value that
  // must be written as one byte. In C3 28 the second byte lacks the leading bits 10 of a
  // continuation.
  const Case cases[] = {
      {"", true},
      {"model.qorv", true},
      {"caf\xC3\xA9", true},             // two-byte form
      {"\xE2\x82\xAC", true},            // three-byte form
      {"\xF0\x9F\x8E\xB5", true},        // four-byte form
      {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF, the largest code point
      {"\xFF", false},                   // never a lead byte
      {"\x80", false},                   // continuation without lead
      {"\xC3", false},                   // truncated at the end
      {"\xE2\x82", false},               // truncated three-byte form
      {"\xC3\x28", false},               // bad continuation
      {"\xC0\xAF", false},               // overlong '/'
      {"\xE0\x80\xAF", false},           // overlong three-byte '/'
      {"\xED\xA0\x80", false},           // surrogate U+D800
      {"\xF4\x90\x80\x80", false},       // above U+10FFFF
      {"ok\xF8\x88\x80\x80\x80", false}  // five-byte form
  };
  for (const Case &c : cases) {
    // The length comes from strlen, so a row cannot hold a zero byte, and the empty string is
    // checked with length 0.
    EXPECT_EQ(qorv::text::is_valid_utf8(c.bytes, std::strlen(c.bytes)), c.valid) << "bytes: " << c.bytes;
  }
}
