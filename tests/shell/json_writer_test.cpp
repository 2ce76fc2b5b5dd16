// Exact JSON text: shortest round-trip floats and string escapes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "common/json_writer.h"
#include "support/process.h"

namespace velkor::json {
namespace {

// Pins the exact text that two number formatters and the string quoter produce. Fixed tables cover
// the points where the notation changes, such as 1e12 staying in plain digits while 1e13 gets an
// exponent. A second pass compares thousands of bit patterns with NumPy's digits and parses each
// result back.
TEST(JsonWriter, FloatTable) {
  struct Case {
    float v;
    const char* text;
  };
  const Case table[] = {
      {0.5f, "0.5"},       {1.0f, "1.0"},        {0.0f, "0.0"},          {-0.0f, "-0.0"},
      {100.0f, "100.0"},   {0.000001f, "0.000001"}, {1e-7f, "1e-7"},     {1.5e20f, "1.5e+20"},
      {1e12f, "1000000000000.0"}, {1e13f, "1e+13"}, {0.98f, "0.98"},     {-2.25f, "-2.25"},
      {0.1f, "0.1"},       {16777216.0f, "16777216.0"}, {1.2345678e-5f, "0.000012345678"},
      {3.4028235e38f, "3.4028235e+38"}, {1.4e-45f, "1e-45"}, {NAN, "null"}, {INFINITY, "null"}, {-INFINITY, "null"},
  };
  for (const Case& c : table) EXPECT_EQ(format_f32(c.v), c.text) << c.text;
}

// The short form the reader's messages quote numbers in.
TEST(JsonWriter, ShortF64Table) {
  // Unlike format_f32, this form writes no plus sign in exponents, switches to them at 1e16 and
  // spells out NaN and -inf instead of null.
  struct Case {
    double v;
    const char* text;
  };
  const Case table[] = {
      {1000.0, "1000.0"},     {2.5, "2.5"},       {-0.0, "-0.0"},          {1e15, "1000000000000000.0"},
      {1e16, "1e16"},         {1.5e16, "1.5e16"}, {1e-5, "0.00001"},       {1.5e-6, "1.5e-6"},
      {18446744073709551616.0, "1.8446744073709552e19"}, {123456.789, "123456.789"}, {NAN, "NaN"}, {-INFINITY, "-inf"},
  };
  for (const Case& c : table) EXPECT_EQ(format_f64_short(c.v), c.text) << c.text;
}

TEST(JsonWriter, FloatsAgreeWithNumpyShortestDigits) {
  std::string cmd = "/usr/bin/python3 " VELKOR_TEST_SOURCE_DIR "/f32_oracle.py 7 2>/dev/null";
  auto [all, status] = velkor::testing::run_shell(cmd);
  // A failing script and a missing NumPy look alike here, so both skip the test.
  if (status != 0 || all.empty()) GTEST_SKIP() << "NumPy is not available";
  std::istringstream lines(all);
  uint32_t bits;
  std::string expected;
  size_t count = 0;
  // Each line holds the float's bits as a decimal integer, then the expected text.
  while (lines >> bits >> expected) {
    float v;
    std::memcpy(&v, &bits, 4);
    std::string got = format_f32(v);
    ASSERT_EQ(got, expected) << "bits " << bits;
    float back = std::strtof(got.c_str(), nullptr);
    // Comparing bytes rather than values tells -0.0 from 0.0.
    ASSERT_EQ(std::memcmp(&back, &v, 4), 0) << got;
    ++count;
  }
  // Guards against output cut short, which would end the loop early without a mismatch.
  EXPECT_GT(count, 3000u);
}

TEST(JsonWriter, StringEscapes) {
  EXPECT_EQ(quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quote("\b\t\n\f\r"), R"("\b\t\n\f\r")");
  // The explicit length 4 is needed because the text starts with a NUL byte. 0x7f comes through
  // unescaped.
  EXPECT_EQ(quote(std::string("\x00\x01\x1f\x7f", 4)), "\"\\u0000\\u0001\\u001f\x7f\"");
  EXPECT_EQ(quote("caf\xc3\xa9 \xe2\x99\xab /"), "\"caf\xc3\xa9 \xe2\x99\xab /\"");
}

}  // namespace
}  // namespace velkor::json
