/*
 * Checks the seeded starting latent from number generation to file and back. Values and their
 * decimal text are compared with a Python script, so the C++ generator and float formatting are
 * not judged by themselves. The write tests point TMPDIR at a fresh directory, because the file
 * name is fixed by output stem and seed and may already be taken there. The reader tests then pin
 * which JSON layouts parse and how each refusal is worded.
 */
#include "heartcodec/latent_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "common/json_writer.h"
#include "test_util.h"

namespace velkor::heartcodec {
namespace {

using testing::chain;
using testing::ScopedEnv;
namespace fs = std::filesystem;

// Has the script write the expected file into a directory of its own and returns its text. EXPECT
// is used because gtest's ASSERT macros cannot return from a function with a result, so a failed
// script is reported and the function carries on.
std::string oracle_latent(uint64_t seed, size_t count) {
  std::string dir = velkor::testing::make_temp_dir();
  std::string out = dir + "/latent.json";
  EXPECT_TRUE(testing::run_python("latent_oracle.py", "latent " + std::to_string(seed) + " " +
                                                          std::to_string(count) + " '" + out + "'"));
  std::string text = velkor::testing::read_file(out);
  fs::remove_all(dir);
  return text;
}

TEST(SeededLatent, FirstValuesOfSeedZero) {
  std::vector<float> v = seeded_normal_values(0, 6);
  const float want[] = {-0.45275775f, 0.20776604f, 2.650606f, -0.49042282f, -0.9886041f, 1.8721014f};
  // Comparing bit patterns allows no rounding difference and would tell -0 from 0.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(std::bit_cast<uint32_t>(v[i]), std::bit_cast<uint32_t>(want[i])) << i;
}

// The whole file, byte for byte, against the Python generator and NumPy's shortest
// digits; seeds 0, 7 and the largest seed (its additions wrap).
TEST(SeededLatent, FileTextMatchesIndependentGenerator) {
  for (uint64_t seed : {uint64_t(0), uint64_t(7), UINT64_MAX}) {
    std::vector<float> v = seeded_normal_values(seed, size_t(kLatentValues));
    const std::array<uint64_t, 3> dims = {1, kLatentFrames, kLatentChannels};
    std::string text = serialize_latent(dims, v);
    std::string want = oracle_latent(seed, size_t(kLatentValues));
    ASSERT_EQ(text.size(), want.size()) << "seed " << seed;
    EXPECT_TRUE(text == want) << "seed " << seed;
    // The reader refuses null where it expects a number, so one null would make the file
    // unreadable.
    EXPECT_EQ(text.find("null"), std::string::npos);
    float most = 0;
    for (float x : v) most = std::max(most, std::fabs(x));
    EXPECT_LE(most, 8.66f);
  }
}

// Magnitudes around the notation boundaries against NumPy.
TEST(SeededLatent, FloatTextsAgainstNumpy) {
  // Includes both zeros, the smallest normal and subnormal floats, the largest finite float and
  // 2^24, besides pairs close to a change of notation such as 1e-6 and 9.99999e-7.
  const float cases[] = {0.0f, -0.0f, 3.0f, 1.5e-7f, 2e-8f, 1e13f, 9.999999e12f, 1e-6f, 9.99999e-7f,
                         1e12f, 123456.79f, -0.45275775f, 1.17549435e-38f, 1e-45f, 3.4028235e38f, 0.1f,
                         16777216.0f, 1e-5f, -8.66f};
  std::string args;
  // Each float is passed as its eight hex digits, so the script gets exactly the same value and no
  // decimal parsing comes between.
  for (float f : cases) args += fmt::format(" {:08x}", std::bit_cast<uint32_t>(f));
  std::string dir = velkor::testing::make_temp_dir();
  ASSERT_TRUE(testing::run_python("latent_oracle.py", "floats '" + dir + "/f.txt'" + args));
  std::istringstream want(velkor::testing::read_file(dir + "/f.txt"));
  fs::remove_all(dir);
  // The script's output holds one line per float in argument order, so both are read in step.
  for (float f : cases) {
    std::string line;
    std::getline(want, line);
    EXPECT_EQ(json::format_f32(f), line) << f;
  }
}

// The stem drops the directory and the last extension only: out/a.b.wav gives a.b. A stem that is
// empty or not valid UTF-8 is replaced by the word decoder.
TEST(LatentFile, NameFromStemAndSeed) {
  ScopedEnv tmp("TMPDIR", "/x/tmp");
  struct Case {
    std::string output;
    uint64_t seed;
    std::string want;
  } cases[] = {
      {"song.wav", 7, "/x/tmp/velkor-song-decoder-seed-7-latent-744.json"},
      {"out/a.b.wav", 0, "/x/tmp/velkor-a.b-decoder-seed-0-latent-744.json"},
      {"song", 18446744073709551615ull, "/x/tmp/velkor-song-decoder-seed-18446744073709551615-latent-744.json"},
      {"dir/\xff\xfe.wav", 1, "/x/tmp/velkor-decoder-decoder-seed-1-latent-744.json"},
      {"", 2, "/x/tmp/velkor-decoder-decoder-seed-2-latent-744.json"},
  };
  for (const Case& c : cases) EXPECT_EQ(latent_file_path(c.seed, c.output), c.want) << c.output;
  // With TMPDIR unset the path falls back to /tmp.
  ScopedEnv unset("TMPDIR", std::nullopt);
  EXPECT_EQ(latent_file_path(7, "song.wav"), "/tmp/velkor-song-decoder-seed-7-latent-744.json");
}

// Gives each test an empty directory to use as TMPDIR, so a listing of it shows everything a write
// left behind.
class LatentWrite : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = velkor::testing::make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

TEST_F(LatentWrite, WritesPrivateFileThatReadsBack) {
  ScopedEnv tmp("TMPDIR", dir_);
  auto path = write_initial_latent(7, "out/song.wav");
  ASSERT_TRUE(path) << chain(path.error());
  EXPECT_EQ(*path, dir_ + "/velkor-song-decoder-seed-7-latent-744.json");
  // Exactly one entry: a successful write leaves no temporary file beside the result.
  EXPECT_EQ(entries(), std::vector<std::string>{"velkor-song-decoder-seed-7-latent-744.json"});
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask keeps only the permission bits; 0600 means read and write for the owner and nothing
  // for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = velkor::testing::read_file(*path);
  EXPECT_TRUE(text == oracle_latent(7, size_t(kLatentValues)));
  auto parsed = parse_latent_tensor_file(text);
  ASSERT_TRUE(parsed) << chain(parsed.error());
  EXPECT_EQ(parsed->dims, (std::array<uint64_t, 3>{1, 744, 256}));
  // Exact equality: the decimal text holds enough digits to restore every float.
  EXPECT_EQ(parsed->data, seeded_normal_values(7, size_t(kLatentValues)));
}

// A link or file planted under the fixed name is replaced, never written through.
TEST_F(LatentWrite, ReplacesLinkAndFileWithoutWritingThrough) {
  ScopedEnv tmp("TMPDIR", dir_);
  std::string name = latent_file_path(3, "song.wav");
  std::string victim = dir_ + "/victim";
  velkor::testing::write_file(victim, "keep");
  // Opening the name for writing would follow this link and change victim, which is why its text
  // is checked after the write.
  ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0);
  auto path = write_initial_latent(3, "song.wav");
  ASSERT_TRUE(path) << chain(path.error());
  EXPECT_EQ(velkor::testing::read_file(victim), "keep");
  struct stat st {};
  // lstat looks at the name itself. stat would follow a link and report the target, hiding a link
  // that was still there.
  ASSERT_EQ(::lstat(name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // A second decode of the same stem and seed overwrites the first.
  velkor::testing::write_file(name, "stale");
  // Wide permissions on the old file show that the new one does not inherit them.
  ASSERT_EQ(::chmod(name.c_str(), 0666), 0);
  ASSERT_TRUE(write_initial_latent(3, "song.wav"));
  EXPECT_EQ(velkor::testing::read_file(name).substr(0, 22), "{\"dims\":[1,744,256],\"d");
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // private, whatever stood there
  // A pipe planted under the name would block a writer: it is replaced too.
  fs::remove(name);
  ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0);
  ASSERT_TRUE(write_initial_latent(3, "song.wav"));
  ASSERT_EQ(::lstat(name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // After three replacements only the latent and the victim remain.
  EXPECT_EQ(entries(), (std::vector<std::string>{"velkor-song-decoder-seed-3-latent-744.json", "victim"}));
}

TEST_F(LatentWrite, FailureNamesThePathAndLeavesNothing) {
  ScopedEnv tmp("TMPDIR", dir_);
  std::string name = latent_file_path(5, "song.wav");
  fs::create_directory(name);
  fs::create_directory(name + "/inside");  // a non-empty directory cannot be renamed over
  auto path = write_initial_latent(5, "song.wav");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "failed to write " + name);
  // The outer message names the path, and the system's reason is kept as its cause.
  ASSERT_NE(path.error().cause(), nullptr);
  EXPECT_NE(path.error().cause()->message().find("os error"), std::string::npos);
  // The blocking directory is still there and nothing was added next to it.
  EXPECT_EQ(entries(), std::vector<std::string>{"velkor-song-decoder-seed-5-latent-744.json"});

  // From here TMPDIR names a directory that does not exist, so the write fails for lack of a
  // parent and the chain shows both messages, outermost first.
  ScopedEnv missing("TMPDIR", dir_ + "/absent");
  auto gone = write_initial_latent(5, "song.wav");
  ASSERT_FALSE(gone);
  EXPECT_EQ(chain(gone.error()), "failed to write " + dir_ + "/absent/velkor-song-decoder-seed-5-latent-744.json\n"
                                 "No such file or directory (os error 2)");
}

TEST(LatentReader, AcceptedForms) {
  const LatentTensorFile want{{1, 2, 1}, {0.5f, -2.0f}};
  // Covers named fields in either order, the positional pair form, an unknown key whose value is
  // skipped, free whitespace, and integers or exponents where floats are expected.
  const char* texts[] = {
      R"({"dims":[1,2,1],"data":[0.5,-2.0]})",
      R"([[1,2,1],[0.5,-2]])",
      R"({"data":[0.5,-2e0],"seed":{"x":[null]},"dims":[1,2,1]})",
      " \n{ \"dims\" : [ 1 , 2 , 1 ] ,\t\"data\" : [ 5e-1 , -2 ] }\r\n ",
  };
  for (const char* t : texts) {
    auto r = parse_latent_tensor_file(t);
    ASSERT_TRUE(r) << t << ": " << chain(r.error());
    EXPECT_EQ(*r, want) << t;
  }
}

TEST(LatentReader, RejectedForms) {
  struct Case {
    const char* text;
    // Only the beginning is compared, because the message goes on with the position, which is
    // checked separately.
    const char* message_start;
  } cases[] = {
      {R"({"dims":[1,744],"data":[]})", "invalid length 2, expected an array of length 3"},
      {R"({"dims":[1,744,256,1],"data":[]})", "trailing characters"},
      {R"({"dims":[1,-744,256],"data":[]})", "invalid value: integer `-744`"},
      {R"({"dims":[1,1,1],"data":[null]})", "invalid type: null, expected f32"},
      {R"({"dims":[1,1,1],"data":["1"]})", "invalid type: string \"1\", expected f32"},
      {R"({"dims":[1,1,1]})", "missing field `data`"},
      {R"({"data":[]})", "missing field `dims`"},
      {R"({"dims":[1,1,1],"dims":[1,1,1],"data":[]})", "duplicate field `dims`"},
      {R"([[1,1,1]])", "invalid length 1, expected struct LatentTensorFile with 2 elements"},
      {R"(7)", "invalid type: integer `7`, expected struct LatentTensorFile"},
      {R"({"dims":[1,1,1],"data":[1]} x)", "trailing characters"},
      {R"({"dims":[1,1,1],"data":[1])", "EOF while parsing an object"},
  };
  for (const Case& c : cases) {
    auto r = parse_latent_tensor_file(c.text);
    ASSERT_FALSE(r) << c.text;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().message().rfind(c.message_start, 0), 0u) << c.text << " -> " << r.error().message();
    EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << r.error().message();
  }
  // Nesting beyond the reader's budget inside a skipped key.
  std::string deep = R"({"x":)" + std::string(200, '[') + std::string(200, ']') + R"(,"dims":[1,1,1],"data":[]})";
  auto r = parse_latent_tensor_file(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("recursion limit exceeded", 0), 0u) << r.error().message();
}

}  // namespace
}  // namespace velkor::heartcodec
