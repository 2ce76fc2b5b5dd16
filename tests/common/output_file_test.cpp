// The writer of replaced files: what its temporary file looks like and that no
// failing road leaves one behind. The hostile paths are checked through each
// writer (WAV, MIDI) with tests/support/output_paths.h.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/output_file.h"
#include "support/output_paths.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using testing::entries_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(OutputFile, TemporaryHasTheReplacedFilesModeFromTheStart) {
  TempDir dir;
  const std::string target = dir.path("secret.out");
  write_file(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  const mode_t old_mask = ::umask(0);
  auto file = OutputFile::create(target);
  ::umask(old_mask);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_FALSE(file->in_place());
  EXPECT_EQ(fs::path(file->writing_path()).parent_path(), fs::path(dir.path()));
  EXPECT_EQ(mode_of(file->writing_path()), 0600u);
  ASSERT_TRUE(file->write(std::string_view("new contents")));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read_file(target), "new contents");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries_in(dir.path()), 1u);

  // A new file gets the requested mode before the mask.
  ASSERT_TRUE(replace_file(dir.path("fresh.out"), "x", {.new_file_mode = 0640}));
  EXPECT_EQ(mode_of(dir.path("fresh.out")) & ~0640u, 0u);
}

TEST(OutputFile, TakenTemporaryNamesAreSkipped) {
  TempDir dir;
  const std::string target = dir.path("song.out");
  std::string first;
  {
    auto probe = OutputFile::create(target);
    ASSERT_TRUE(probe);
    first = probe->writing_path();
  }  // dropped: its temporary goes
  EXPECT_FALSE(fs::exists(first));
  // The names the next attempts would take, planted by someone else.
  const std::string stem = first.substr(0, first.rfind('.', first.size() - 5) + 1);
  const uint64_t n = std::stoull(first.substr(stem.size()));
  for (uint64_t k = 1; k <= 3; ++k) write_file(stem + std::to_string(n + k) + ".tmp", "planted");
  ASSERT_TRUE(replace_file(target, "mine"));
  EXPECT_EQ(read_file(target), "mine");
  for (uint64_t k = 1; k <= 3; ++k) EXPECT_EQ(read_file(stem + std::to_string(n + k) + ".tmp"), "planted");
  EXPECT_EQ(entries_in(dir.path()), 4u);
}

TEST(OutputFile, FailedRenameLeavesNoTemporary) {
  TempDir dir;
  const std::string target = dir.path("out");
  auto file = OutputFile::create(target);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write(std::string_view("bytes")));
  // The name becomes a non-empty directory before the rename.
  fs::create_directories(dir.path("out/inside"));
  Status s = file->commit();
  EXPECT_FALSE(s);
  EXPECT_EQ(entries_in(dir.path()), 1u);
  EXPECT_TRUE(fs::is_directory(target));
}

TEST(OutputFile, LinksAreReplacedWhenNotFollowed) {
  TempDir dir;
  write_file(dir.path("shared.blob"), "shared");
  fs::create_symlink("shared.blob", dir.path("cache.file"));
  ASSERT_TRUE(replace_file(dir.path("cache.file"), "own", {.follow_symlinks = false}));
  EXPECT_FALSE(fs::is_symlink(dir.path("cache.file")));
  EXPECT_EQ(read_file(dir.path("cache.file")), "own");
  EXPECT_EQ(read_file(dir.path("shared.blob")), "shared");
}

// Without in-place writing, a pipe or a wider file planted at the name is
// replaced by a new file of the requested mode; the pipe is never opened (that
// would block with no reader).
TEST(OutputFile, PlantedNodesAreReplacedForPrivateFiles) {
  TempDir dir;
  const OutputFileOptions private_file{.new_file_mode = 0600, .allow_in_place = false, .keep_mode = false};
  const std::string fifo = dir.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  const std::string wide = dir.path("wide");
  write_file(wide, "planted");
  ASSERT_EQ(::chmod(wide.c_str(), 0666), 0);
  for (const std::string& target : {fifo, wide}) {
    ASSERT_TRUE(replace_file(target, "private", private_file)) << target;
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << target;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << target;
    EXPECT_EQ(read_file(target), "private");
  }
  EXPECT_EQ(entries_in(dir.path()), 2u);
}

}  // namespace
}  // namespace velkor
