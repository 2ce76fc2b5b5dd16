// Whole-file reads: the bytes, the system's errors without context, and the size
// limit both for a regular file (refused before reading) and for a pipe (cut off).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "common/read_file.h"
#include "support/process.h"

namespace velkor {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(ReadWholeFile, BytesErrorsAndLimits) {
  TempDir dir;
  const std::string bytes("a\0b\xff", 4);
  write_file(dir.path("f"), bytes);
  EXPECT_EQ(read_whole_file(dir.path("f")).value(), bytes);
  EXPECT_EQ(read_whole_file(dir.path("f"), 4).value(), bytes);

  struct Case {
    std::string path;
    uint64_t limit;
    std::string want;
  };
  const Case cases[] = {
      {dir.path("absent"), UINT64_MAX, "No such file or directory (os error 2)"},
      {dir.path(""), UINT64_MAX, "Is a directory (os error 21)"},
      {dir.path("f"), 3, "file of 4 bytes exceeds the limit of 3 bytes"},
      {std::string("a\0b", 3), UINT64_MAX, "Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    auto r = read_whole_file(c.path, c.limit);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.want) << c.path;
  }

  // A pipe has no size to check first: it is cut off once it passes the limit.
  const std::string fifo = dir.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    FILE* f = std::fopen(fifo.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite("0123456789", 1, 10, f);
    std::fclose(f);
  });
  auto piped = read_whole_file(fifo, 6);
  writer.join();
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().message(), "file exceeds the limit of 6 bytes");
}

}  // namespace
}  // namespace velkor
