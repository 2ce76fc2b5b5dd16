// The developer tools, run as programs: the fixture command writes both formats
// from one spec and `velkor-weights list` prints them.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fixture_writer.h"
#include "test_util.h"

namespace velkor::weights {
namespace {

using testing::TempDir;

// What one shell command left behind; status is its exit code, or -1 when the shell did not exit
// normally.
struct Outcome {
  int status;
  std::string out, err;
};

// The redirections are appended at the end, so in a pipeline they capture the last program, whose
// status is also the one returned. The output files have fixed names in dir and the next call
// overwrites them, so they are read before returning.
Outcome run(const TempDir& dir, const std::string& cmd) {
  std::string full = cmd + " >'" + dir.path("out.txt") + "' 2>'" + dir.path("err.txt") + "'";
  int rc = std::system(full.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, velkor::testing::read_file(dir.path("out.txt")), velkor::testing::read_file(dir.path("err.txt"))};
}

// The entries are out of name order and mixed with a comment and a blank line, yet the listing
// must show four sorted lines. At two bytes an element a 4x3 BF16 tensor takes 24 bytes; the three
// F32 values take 12.
const char* kSpec =
    "# path dtype shape fill\n"
    "layers.1.w BF16 4x3 random:5 share=z\n"
    "layers.0.w BF16 4x3 zeros share=z\n"
    "norm.scale F32 3 const:1.5\n"
    "\n"
    "step I64 [] const:7\n";

TEST(WeightsTool, ListsBothFormats) {
  TempDir dir;
  {
    // The temporary stream is destroyed at the end of this statement, which flushes the spec to
    // disk before the tool opens it.
    std::ofstream(dir.path("spec.txt")) << kSpec;
  }
  for (const char* format : {"bpk", "safetensors"}) {
    SCOPED_TRACE(format);
    std::string file = dir.path(std::string("m.") + format);
    Outcome w = run(dir, fmt::format("'{}' {} '{}' '{}'", VELKOR_WEIGHT_FIXTURE_TOOL, format, file, dir.path("spec.txt")));
    ASSERT_EQ(w.status, 0) << w.err;
    Outcome l = run(dir, fmt::format("'{}' list '{}'", VELKOR_WEIGHTS_TOOL, file));
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    // Both layer weights point at one range (the first member's fill).
    std::istringstream lines(l.out);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_EQ(got.size(), 4u) << l.out;
    // Where the data section starts, from the file's own header.
    std::ifstream in(file, std::ios::binary);
    uint64_t base = 0;
    if (std::string(format) == "bpk") {
      uint32_t l = 0;
      in.seekg(6);
      in.read(reinterpret_cast<char*>(&l), 4);
      // The header length is a 4-byte field at offset 6, so the header ends at l + 10, and this
      // rounds that end up to a multiple of 256: l = 246 gives 256, l = 247 gives 512.
      base = (uint64_t{l} + 265) & ~uint64_t{255};
    } else {
      // Eight bytes of header length come first, then the header, so the data starts at length +
      // 8.
      in.read(reinterpret_cast<char*>(&base), 8);
      base += 8;
    }
    const std::string bf16 = "BF16";
    EXPECT_EQ(got[0], fmt::format("layers.0.w {} [4, 3] {} {}", bf16, base, base + 24));
    EXPECT_EQ(got[1], fmt::format("layers.1.w {} [4, 3] {} {}", bf16, base, base + 24));
    // norm.scale follows the 24 shared bytes: directly in safetensors, at 24 to 36, and at the
    // next multiple of 64 in bpk, at 64 to 76.
    EXPECT_EQ(got[2], fmt::format("norm.scale F32 [3] {} {}", base + (std::string(format) == "bpk" ? 64 : 24),
                                  base + (std::string(format) == "bpk" ? 76 : 36)));
    EXPECT_EQ(got[3].substr(0, 11), "step I64 []");
  }
}

// The shape as the listing prints it is read back, and both tools say how they are called.
TEST(WeightsTool, ListedShapesAreAcceptedAndUsageDocumentsTheArguments) {
  TempDir dir;
  // printf expands the escapes into line breaks, and the final - makes the fixture tool read its
  // spec from the pipe.
  Outcome w = run(dir, fmt::format("printf 'a F32 [2, 3] zeros\\nb F16 [] zeros\\nc BF16 [4] const:1\\n' | '{}' bpk '{}' -",
                                   VELKOR_WEIGHT_FIXTURE_TOOL, dir.path("m.bpk")));
  ASSERT_EQ(w.status, 0) << w.err;
  Outcome l = run(dir, fmt::format("'{}' list '{}'", VELKOR_WEIGHTS_TOOL, dir.path("m.bpk")));
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_NE(l.out.find("a F32 [2, 3] "), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("b F16 [] "), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("c BF16 [4] "), std::string::npos) << l.out;
  const std::pair<const char*, std::vector<std::string>> usages[] = {
      {VELKOR_WEIGHT_FIXTURE_TOOL, {"usage:", "PATH DTYPE SHAPE FILL", "[2, 3]", "random:SEED", "share=GROUP"}},
      {VELKOR_WEIGHTS_TOOL, {"usage:", "list FILE", "START END", ".bpk"}},
  };
  for (const auto& [tool, words] : usages) {
    Outcome h = run(dir, fmt::format("'{}' --help", tool));
    EXPECT_EQ(h.status, 0) << tool;
    for (const std::string& word : words) EXPECT_NE(h.out.find(word), std::string::npos) << tool << ": " << h.out;
  }
  // Without arguments the usage goes to stderr with status 2, unlike --help, which prints it to
  // stdout with status 0.
  Outcome bad = run(dir, fmt::format("'{}'", VELKOR_WEIGHT_FIXTURE_TOOL));
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("DTYPE"), std::string::npos) << bad.err;
}

TEST(WeightsTool, FailurePrintsTheChainAndExitsWithOne) {
  TempDir dir;
  {
    std::ofstream(dir.path("bad.bpk")) << "XXXXxxxxxxxxxxxx";
  }
  Outcome l = run(dir, fmt::format("'{}' list '{}'", VELKOR_WEIGHTS_TOOL, dir.path("bad.bpk")));
  EXPECT_EQ(l.status, 1);
  EXPECT_EQ(l.out, "");
  EXPECT_EQ(l.err, fmt::format("Error: failed to list the tensors of {}\n\nCaused by:\n    Invalid magic number\n",
                               dir.path("bad.bpk")));

  // A file that is not there is named with the cause, whatever its name.
  for (const std::string& missing : {dir.path("none.safetensors"), dir.path("none"), std::string("/nonexistent")}) {
    Outcome s = run(dir, fmt::format("'{}' list '{}'", VELKOR_WEIGHTS_TOOL, missing));
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.err, fmt::format("Error: cannot read {}\n\nCaused by:\n    No such file or directory (os error 2)\n",
                                 missing));
  }

  Outcome bad_spec = run(dir, fmt::format("echo 'w F99 3 zeros' | '{}' bpk '{}' -", VELKOR_WEIGHT_FIXTURE_TOOL,
                                      dir.path("x.bpk")));
  EXPECT_EQ(bad_spec.status, 1);
  EXPECT_EQ(bad_spec.err, "Error: spec line 1\n\nCaused by:\n    unknown element type F99\n");
}

}  // namespace
}  // namespace velkor::weights
