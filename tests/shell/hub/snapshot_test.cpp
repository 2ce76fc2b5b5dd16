/*
 * Checks how resolve_snapshot_with turns a repo id and a list of files into one snapshot
 * directory, using a fake client in place of a real one. The function calls a factory for a
 * fetcher, then calls that fetcher for one file after another and compares the parent directories
 * of the returned paths. A Recorder counts factory calls and lists fetched files, so the tests can
 * pin down where a failure stops the work as well as its message.
 */
#include "shell/hub/snapshot.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

namespace velkor::hub {
namespace {

// Must outlive the fake client and its fetchers, since both hold it by reference.
struct Recorder {
  int clients = 0;
  std::vector<std::string> fetched;
};

// A client whose fetch of a file gives `paths[file]`, or an error for a file
// named "broken".
auto fake_client(Recorder& rec, std::map<std::string, std::string> paths) {
  // The path map is copied into the factory and again into each fetcher, so a temporary map such
  // as {} may be passed.
  return [&rec, paths](std::string_view, std::string_view) -> Result<SnapshotFileFetcher> {
    ++rec.clients;
    SnapshotFileFetcher f = [&rec, paths](std::string_view file,
                                          const std::shared_ptr<DownloadProgress>& progress)
        -> Result<std::string> {
      rec.fetched.emplace_back(file);
      EXPECT_TRUE(progress);
      EXPECT_EQ(progress->name(), file);
      if (file == "broken") return fail("HTTP 500 from somewhere");
      auto it = paths.find(std::string(file));
      // A file missing from the map lands in /cache/snap, so an empty map puts all files in one
      // directory.
      return it == paths.end() ? std::string("/cache/snap/") + std::string(file) : it->second;
    };
    return f;
  };
}

TEST(ResolveSnapshot, OneDirectoryForAllFiles) {
  Recorder rec;
  auto dir = resolve_snapshot_with("o/n", {"a.json", "b.bpk", "c.json"}, fake_client(rec, {}));
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, "/cache/snap");
  EXPECT_EQ(rec.fetched, (std::vector<std::string>{"a.json", "b.bpk", "c.json"}));
}

TEST(ResolveSnapshot, RepoIdWithoutSlashFailsBeforeTheClient) {
  Recorder rec;
  auto dir = resolve_snapshot_with("noslash", {"a"}, fake_client(rec, {}));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "invalid Hugging Face repo id: noslash");
  // Zero factory calls show that the id is checked before a client is built.
  EXPECT_EQ(rec.clients, 0);
  // "a/" and "/b" pass the split (the client judges them).
  EXPECT_TRUE(resolve_snapshot_with("a/", {"x"}, fake_client(rec, {})));
  EXPECT_TRUE(resolve_snapshot_with("/b", {"x"}, fake_client(rec, {})));
  EXPECT_EQ(rec.clients, 2);
}

TEST(ResolveSnapshot, EmptyListFailsAfterTheClientIsBuilt) {
  Recorder rec;
  auto dir = resolve_snapshot_with("o/n", {}, fake_client(rec, {}));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "no files resolved for o/n");
  // The count of one fixes the order: the client is built first, and only then is the empty list
  // reported.
  EXPECT_EQ(rec.clients, 1);
}

TEST(ResolveSnapshot, ClientFailure) {
  auto dir = resolve_snapshot_with("o/n", {"a"}, [](std::string_view, std::string_view)
                                       -> Result<SnapshotFileFetcher> { return fail("no cache"); });
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "failed to initialize Hugging Face client");
  EXPECT_EQ(dir.error().cause_messages(), std::vector<std::string>{"no cache"});
}

TEST(ResolveSnapshot, FetchFailureStopsTheList) {
  Recorder rec;
  auto dir = resolve_snapshot_with("o/n", {"a", "broken", "c"}, fake_client(rec, {}));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "failed to fetch o/n/broken");
  EXPECT_EQ(dir.error().cause_messages(), std::vector<std::string>{"HTTP 500 from somewhere"});
  // "c" is absent because the first failed fetch ends the loop; "broken" is recorded since the
  // fake notes a file before failing.
  EXPECT_EQ(rec.fetched, (std::vector<std::string>{"a", "broken"}));
}

TEST(ResolveSnapshot, TwoDirectoriesNameBothInOrder) {
  Recorder rec;
  auto dir = resolve_snapshot_with("o/n", {"a", "b", "c"},
                                   fake_client(rec, {{"a", "/s/one/a"}, {"b", "/s/two/b"}}));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(),
            "required files for o/n, resolved to multiple snapshot directories: /s/one and /s/two");
  // The mismatch is found as soon as "b" returns, so "c" is not requested.
  EXPECT_EQ(rec.fetched, (std::vector<std::string>{"a", "b"}));
}

TEST(ResolveSnapshot, DirectoriesCompareByComponents) {
  Recorder rec;
  // As strings the parents /s/one and /s//one differ, but as filesystem paths they have equal
  // components, so this counts as one directory.
  auto dir = resolve_snapshot_with("o/n", {"a", "b"},
                                   fake_client(rec, {{"a", "/s/one/a"}, {"b", "/s//one/b"}}));
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, "/s/one");
}

TEST(ResolveSnapshot, PathWithoutParent) {
  // std::filesystem gives "/" as the parent of "/", so a test for an empty parent alone would
  // catch only the second case.
  for (const char* bad : {"/", ""}) {
    Recorder rec;
    auto dir = resolve_snapshot_with("o/n", {"a"}, fake_client(rec, {{"a", bad}}));
    ASSERT_FALSE(dir) << bad;
    EXPECT_EQ(dir.error().message(), fmt::format("cached Hugging Face file {} has no parent directory", bad));
  }
}

}  // namespace
}  // namespace velkor::hub
