// --decode-threads sizes the process-wide worker pool before any work: a count the
// machine can start runs, one it cannot is a request error, not a crash.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"

namespace velkor {
namespace {

struct Case {
  const char* threads;
  int status;
  const char* err;  // expected standard error ("" for none)
};

TEST(DecodeThreads, SizesThePoolOrFailsTheRequest) {
  const std::string dir = testing::make_temp_dir();
  const Case cases[] = {
      {"1", 0, ""},
      {"3", 0, ""},
      {"5000", 1,
       "Error: failed to set decode thread count to 5000\n\nCaused by:\n    the worker pool cannot start more than "
       "1024 threads\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threads);
    testing::RunOptions o;
    o.cwd = dir;
    o.args = {"--model", "text-to-midi", "--decode-threads", c.threads, "--output", "a.mid", "piano"};
    auto r = testing::run_binary(VELKOR_GENERATE, o);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(std::filesystem::exists(dir + "/a.mid"), c.status == 0);
    std::filesystem::remove(dir + "/a.mid");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velkor
