// Hostile output paths that every writer of a replaced file must handle the
// same way: a symbolic link loop, a dangling link, a chain of links, a writable
// file in an unwritable directory, and a path that cannot be inspected.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/error.h"
#include "support/process.h"

namespace velkor::testing {

// The message and every cause, one per line.
inline std::string error_chain(const Error& e) {
  std::string out = e.message();
  for (const Error* c = e.cause(); c; c = c->cause()) out += "\n" + c->message();
  return out;
}

inline size_t entries_in(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// `write(path)` writes one output of `size` bytes to `path`.
inline void check_hostile_output_paths(const std::function<Status(const std::string&)>& write, size_t size) {
  namespace fs = std::filesystem;
  TempDir dir;
  const std::string old = "13 bytes old\n";

  // A loop is an error naming the path, and the link stays.
  const std::string loop = dir.path("loop.out");
  fs::create_symlink("loop.out", loop);
  Status s = write(loop);
  ASSERT_FALSE(s) << "a symbolic link loop was written over";
  EXPECT_NE(error_chain(s.error()).find(loop), std::string::npos) << error_chain(s.error());
  EXPECT_NE(error_chain(s.error()).find("Too many levels of symbolic links"), std::string::npos)
      << error_chain(s.error());
  EXPECT_TRUE(fs::is_symlink(loop));
  EXPECT_EQ(fs::read_symlink(loop), "loop.out");

  // A dangling link gets its target created and stays a link.
  fs::create_directory(dir.path("made"));
  const std::string dangling = dir.path("dangling.out");
  fs::create_symlink("made/new.out", dangling);
  s = write(dangling);
  ASSERT_TRUE(s) << error_chain(s.error());
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(read_file(dir.path("made/new.out")).size(), size);
  EXPECT_EQ(entries_in(dir.path("made")), 1u);

  // A chain of links ends at the file that is replaced; the links stay.
  write_file(dir.path("real.out"), old);
  fs::create_symlink("real.out", dir.path("b.out"));
  fs::create_symlink("b.out", dir.path("a.out"));
  s = write(dir.path("a.out"));
  ASSERT_TRUE(s) << error_chain(s.error());
  EXPECT_TRUE(fs::is_symlink(dir.path("a.out")));
  EXPECT_TRUE(fs::is_symlink(dir.path("b.out")));
  EXPECT_EQ(read_file(dir.path("real.out")).size(), size);
  EXPECT_EQ(entries_in(dir.path()), 6u);  // loop, made, dangling, real, b, a

  // Permission cases, as a user that root's permissions do not cover.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  fs::create_directory(dir.path("ro"));
  write_file(dir.path("ro/open.out"), old);
  ASSERT_EQ(::chmod(dir.path("ro/open.out").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir.path("ro").c_str(), 0555), 0);
  fs::create_symlink("ro/open.out", dir.path("to_open.out"));
  fs::create_directory(dir.path("closed"));
  ASSERT_EQ(::chmod(dir.path("closed").c_str(), 0700), 0);
  const std::string hidden = dir.path("closed/x.out");
  auto code = [](const Status& st) { return st ? 0 : 1; };
  auto direct = run_unprivileged([&] { return code(write(dir.path("ro/open.out"))); });
  if (!direct) GTEST_SKIP() << "cannot drop root to try files that root's permissions would cover";
  if (::geteuid() != 0) GTEST_SKIP() << "not root: the unwritable-directory cases need another user's files";
  EXPECT_EQ(*direct, 0) << "a writable file in an unwritable directory was not written";
  EXPECT_EQ(read_file(dir.path("ro/open.out")).size(), size);
  write_file(dir.path("ro/open.out"), old);
  auto linked = run_unprivileged([&] { return code(write(dir.path("to_open.out"))); });
  EXPECT_EQ(linked.value_or(-1), 0) << "a link to a writable file in an unwritable directory was not written";
  EXPECT_EQ(read_file(dir.path("ro/open.out")).size(), size);
  EXPECT_EQ(entries_in(dir.path("ro")), 1u);
  // A path that cannot be inspected is named in the error.
  auto inspected = run_unprivileged([&] {
    Status st = write(hidden);
    if (st) return 1;
    return error_chain(st.error()).find(hidden) != std::string::npos ? 0 : 2;
  });
  EXPECT_EQ(inspected.value_or(-1), 0) << "1: written, 2: the error does not name the path";
  ::chmod(dir.path("ro").c_str(), 0755);
}

}  // namespace velkor::testing
