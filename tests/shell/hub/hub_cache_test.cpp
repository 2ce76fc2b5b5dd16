/*
 * Checks the parts of the hub cache that need no server: validation of ids, names and server
 * values, the directory layout, configuration from environment variables, and file locks. The
 * validators matter because the values they pass become path components in the cache. `RepoCache`
 * is exercised on a temporary directory in the order a download uses it, blob first and then the
 * link to it. Configuration is read through a lookup function, so those tests use a plain map and
 * leave the process environment alone.
 */
#include "shell/hub/hub_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "support/fake_hub.h"
#include "shell/hub/hub_client.h"

namespace velkor::hub {
namespace {

using testing::TempDir;
using testing::read_file;
namespace fs = std::filesystem;

// An id needs exactly one slash with a non-empty part on each side. Parts that are "." or "..",
// backslashes and control characters are refused, since owner and name end up in a directory name.
TEST(RepoIds, AcceptedAndRefused) {
  const std::pair<const char*, bool> cases[] = {
      {"owner/name", true},      {"a-b/c.d_e", true},   {"Org/Model-1.5", true},
      {"a/", false},             {"/b", false},         {"ab", false},
      {"a/b/c", false},          {"../b", false},       {"a/..", false},
      {".", false},              {"./b", false},        {"a\\b/c", false},
      {"a/b\n", false},          {"", false},           {"a//b", false},
  };
  for (auto [id, ok] : cases) {
    auto r = parse_repo_id(id);
    EXPECT_EQ(r.has_value(), ok) << id;
  }
  auto r = parse_repo_id("owner/name");
  // Stops here on failure, because the next lines dereference the result.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->owner, "owner");
  EXPECT_EQ(r->name, "name");
}

// Slashes are allowed here, so files can be nested, but each segment is checked. "a..b" passes
// because the dots are only part of a segment, while "a/../x" has ".." as a whole one.
TEST(FileNames, AcceptedAndRefused) {
  const std::pair<const char*, bool> cases[] = {
      {"model.safetensors", true}, {"dir/sub/file.json", true}, {"a..b", true},
      {"..", false},               {"../x", false},              {"a/../x", false},
      {"/etc/passwd", false},      {"a//b", false},              {"a/", false},
      {"", false},                 {"./a", false},               {"a\\..\\b", false},
  };
  for (auto [name, ok] : cases) {
    EXPECT_EQ(check_file_name(name).has_value(), ok) << name;
  }
  // The length is given explicitly because a plain C string would end at the NUL and be checked as
  // just "a".
  EXPECT_FALSE(check_file_name(std::string_view("a\0b", 3)).has_value());
  EXPECT_TRUE(check_revision("main").has_value());
  EXPECT_TRUE(check_revision("refs/pr/1").has_value());
  EXPECT_FALSE(check_revision("../main").has_value());
}

// A commit is exactly 40 lower-case hex digits, so 39 digits or upper case fail. An ETag may have
// 40 or 64 characters, which are the two blob name lengths the cache uses.
TEST(ServerValues, CommitAndEtagChecks) {
  EXPECT_TRUE(is_commit_hash("0123456789abcdef0123456789abcdef01234567"));
  EXPECT_FALSE(is_commit_hash("0123456789ABCDEF0123456789abcdef01234567"));
  EXPECT_FALSE(is_commit_hash("0123456789abcdef0123456789abcdef0123456"));
  EXPECT_FALSE(is_commit_hash("../../../../../../../../../../../../tmp/x"));
  EXPECT_TRUE(is_valid_etag(std::string(64, 'a')));
  EXPECT_TRUE(is_valid_etag(std::string(40, '0')));
  EXPECT_FALSE(is_valid_etag(std::string(41, '0')));
  EXPECT_FALSE(is_valid_etag("../evil"));

  // Outer blanks, a weak `W/` prefix and one pair of quotes are removed. A lone quote is both
  // first and last character but not a pair, so it stays.
  const std::pair<const char*, const char*> etags[] = {
      {"\"abc\"", "abc"}, {"W/\"abc\"", "abc"}, {"abc", "abc"}, {" \"abc\" ", "abc"}, {"\"", "\""},
  };
  for (auto [in, out] : etags) EXPECT_EQ(normalize_etag(in), out) << in;
}

TEST(RepoCacheLayout, PathsRefsAndRelativeLinks) {
  TempDir dir;
  RepoCache cache(dir.path().string(), RepoId{"own", "rep"});
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  const std::string etag(64, 'e');
  fs::path repo = dir.path() / "models--own--rep";
  EXPECT_EQ(cache.repo_dir(), repo.string());
  EXPECT_EQ(cache.blob_path(etag), (repo / "blobs" / etag).string());
  // Locks live beside the repository directory, not in it, so removing a repository leaves its
  // lock files in place.
  EXPECT_EQ(cache.lock_path(etag), (dir.path() / ".locks" / "models--own--rep" / (etag + ".lock")).string());

  ASSERT_TRUE(cache.write_ref("main", commit));
  EXPECT_EQ(read_file(repo / "refs" / "main"), commit);  // exactly 40 bytes, no line feed
  EXPECT_EQ(cache.read_ref("main").value(), commit);
  EXPECT_FALSE(cache.read_ref("other"));
  EXPECT_FALSE(cache.write_ref("main", "nothex"));

  // The blob has to exist before the lookup below, because `cached_pointer` only accepts a link
  // whose target is there.
  testing::write_file(repo / "blobs" / etag, "data");
  auto p = cache.link_pointer(commit, "sub/dir/f.json", etag);
  ASSERT_TRUE(p) << p.error().message();
  // One ".." for each directory between the link and the repository root: snapshots, commit, sub
  // and dir make four, and the flat file further down needs two. Relative targets keep working
  // when the whole cache is moved.
  EXPECT_EQ(fs::read_symlink(*p).string(), "../../../../blobs/" + etag);
  EXPECT_EQ(read_file(*p), "data");
  EXPECT_EQ(cache.cached_pointer(commit, "sub/dir/f.json").value(), *p);
  // Linking again replaces the link in place.
  ASSERT_TRUE(cache.link_pointer(commit, "sub/dir/f.json", etag));
  auto flat = cache.link_pointer(commit, "f.json", etag);
  ASSERT_TRUE(flat);
  EXPECT_EQ(fs::read_symlink(*flat).string(), "../../blobs/" + etag);

  // A dangling link is not a cached file.
  ASSERT_TRUE(cache.link_pointer(commit, "gone.json", std::string(40, 'd')));
  // Linking succeeds without the blob, so the check for a missing target has to happen on lookup.
  EXPECT_FALSE(cache.cached_pointer(commit, "gone.json"));
  // No temporary names are left behind.
  for (const auto& e : fs::recursive_directory_iterator(repo)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  }
}

using Env = std::map<std::string, std::string>;

// Runs the configuration code on a map. A name that is not in the map gives `nullopt`, just as an
// unset variable would.
Result<HubConfig> config_of(const Env& env) {
  return hub_config_from([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(HubConfigFromEnv, EndpointAndCacheLocation) {
  struct Case {
    Env env;
    std::string endpoint;
    std::string cache;
  };
  // From strongest to weakest: `HF_HUB_CACHE`, `HUGGINGFACE_HUB_CACHE`, `HF_HOME` plus "hub",
  // `XDG_CACHE_HOME`, then `HOME`. The first two are used as they are, the others get
  // subdirectories appended. A leading "~" expands to `HOME`, and all trailing slashes of the
  // endpoint are cut so that paths can be appended.
  const Case cases[] = {
      {{{"HOME", "/h"}}, "https://huggingface.co", "/h/.cache/huggingface/hub"},
      {{{"HOME", "/h"}, {"HF_ENDPOINT", "http://127.0.0.1:9/"}}, "http://127.0.0.1:9", "/h/.cache/huggingface/hub"},
      {{{"HOME", "/h"}, {"HF_ENDPOINT", "https://hub.example//"}}, "https://hub.example", "/h/.cache/huggingface/hub"},
      {{{"HOME", "/h"}, {"XDG_CACHE_HOME", "/x"}}, "https://huggingface.co", "/x/huggingface/hub"},
      {{{"HOME", "/h"}, {"XDG_CACHE_HOME", "/x"}, {"HF_HOME", "/hf"}}, "https://huggingface.co", "/hf/hub"},
      {{{"HOME", "/h"}, {"HF_HOME", "~/hf"}}, "https://huggingface.co", "/h/hf/hub"},
      {{{"HF_HOME", "/hf"}, {"HUGGINGFACE_HUB_CACHE", "/legacy"}}, "https://huggingface.co", "/legacy"},
      {{{"HF_HOME", "/hf"}, {"HUGGINGFACE_HUB_CACHE", "/legacy"}, {"HF_HUB_CACHE", "/c"}}, "https://huggingface.co", "/c"},
      {{{"HF_HUB_CACHE", "/c"}}, "https://huggingface.co", "/c"},
  };
  for (const auto& c : cases) {
    auto cfg = config_of(c.env);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->endpoint, c.endpoint);
    EXPECT_EQ(cfg->cache_dir, c.cache);
  }
  // With no variable at all there is no place for the cache, which is an error and not a silent
  // default.
  EXPECT_FALSE(config_of({}));
  EXPECT_FALSE(config_of({{"HOME", "/h"}, {"HF_ENDPOINT", "ftp://x"}}));
  EXPECT_FALSE(config_of({{"HOME", "/h"}, {"HF_ENDPOINT", "not a url"}}));
}

TEST(HubConfigFromEnv, TokenSources) {
  TempDir dir;
  testing::write_file(dir.path() / "hf" / "token", "hf_fromhome\n");
  testing::write_file(dir.path() / "other-token", "  hf_frompath  \n");
  const std::string home = (dir.path() / "hf").string();
  const std::string path = (dir.path() / "other-token").string();
  struct Case {
    Env env;
    std::optional<std::string> token;
  };
  // The disabling switch beats everything, then come `HF_TOKEN`, the file at `HF_TOKEN_PATH`, and
  // the token file in `HF_HOME`. A `HF_TOKEN_PATH` that cannot be read means no token: the search
  // does not go on to `HF_HOME`. A missing token is not an error, and surrounding blanks are
  // trimmed.
  const Case cases[] = {
      {{{"HF_HOME", home}}, "hf_fromhome"},
      {{{"HF_HOME", home}, {"HF_TOKEN_PATH", path}}, "hf_frompath"},
      {{{"HF_HOME", home}, {"HF_TOKEN_PATH", path}, {"HF_TOKEN", " hf_env "}}, "hf_env"},
      {{{"HF_HOME", home}, {"HF_TOKEN", ""}}, "hf_fromhome"},
      {{{"HF_HOME", home}, {"HF_TOKEN_PATH", "/nonexistent/token"}}, std::nullopt},
      {{{"HF_HOME", home}, {"HF_TOKEN", "hf_env"}, {"HF_HUB_DISABLE_IMPLICIT_TOKEN", "1"}}, std::nullopt},
      {{{"HF_HOME", home}, {"HF_HUB_DISABLE_IMPLICIT_TOKEN", "true"}}, std::nullopt},
      // A disabled token is not judged: not even one that could not be sent.
      {{{"HF_HOME", home}, {"HF_TOKEN", "hf_se\ncret"}, {"HF_HUB_DISABLE_IMPLICIT_TOKEN", "1"}}, std::nullopt},
      {{{"HF_HOME", home}, {"HF_TOKEN", "hf_env"}, {"HF_HUB_DISABLE_IMPLICIT_TOKEN", "0"}}, "hf_env"},
      {{{"HF_HOME", (dir.path() / "none").string()}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto cfg = config_of(c.env);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->token, c.token);
  }
  // A token that would split a header line is refused, and not shown.
  auto bad = config_of({{"HF_HOME", home}, {"HF_TOKEN", "hf_se\ncret"}});
  ASSERT_FALSE(bad);
  // Looks for the part after the line feed, which would turn up whether the message printed the
  // break raw or escaped. The message therefore cannot contain the word "secret" either.
  EXPECT_EQ(bad.error().message().find("cret"), std::string::npos);
}

TEST(HubConfigFromEnv, UserAgentOrigin) {
  auto plain = config_of({{"HOME", "/h"}});
  ASSERT_TRUE(plain);
  // `rfind` with position 0 tests for a prefix without searching the rest.
  EXPECT_EQ(plain->user_agent.rfind("velkor-generate/", 0), 0u);
  EXPECT_EQ(plain->user_agent.find("origin/"), std::string::npos);
  auto with = config_of({{"HOME", "/h"}, {"HF_HUB_USER_AGENT_ORIGIN", "my-host\r\nX: y"}});
  ASSERT_TRUE(with);
  // Only the carriage return and line feed are dropped and the text around them is joined, so the
  // value cannot start a header line of its own.
  EXPECT_NE(with->user_agent.find("; origin/my-hostX: y"), std::string::npos);
  EXPECT_EQ(with->user_agent.find('\n'), std::string::npos);
}

// The lock has to hold between two threads of one process too, not just between processes. The
// `.locks` directory is not created by the test.
TEST(FileLocks, ExcludeEachOther) {
  TempDir dir;
  std::string path = (dir.path() / ".locks" / "x.lock").string();
  auto a = FileLock::acquire(path);
  ASSERT_TRUE(a);
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto b = FileLock::acquire(path);
    got = b.has_value();
  });
  // Gives the thread time to reach `acquire` and wait there. A thread that starts late cannot make
  // the next check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load());
  { auto release = std::move(*a); }
  // The block above moved the lock into a local that was then destroyed, and that release is what
  // lets the thread finish.
  t.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace velkor::hub
