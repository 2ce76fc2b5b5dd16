// The hub client against the fake hub: layout, cache hits, tokens, faults, resume.
#include "shell/hub/hub_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "support/fake_hub.h"
#include "shell/hub/hub_cache.h"
#include "shell/hub/snapshot.h"

namespace velkor::hub {
namespace {

using nlohmann::json;
using testing::FakeHub;
using testing::TempDir;
using testing::read_file;
namespace fs = std::filesystem;

// Full 40-digit hashes, so they pass the commit check. `main` starts at `kC1`; tests that move the
// branch expect it to go to `kC2`.
const std::string kC1 = "1111111111111111111111111111111111111111";
const std::string kC2 = "2222222222222222222222222222222222222222";
const std::string kToken = "hf_s3cr3t_t0ken_value";

// Predicts the blob name of the LFS file, which is the SHA-256 of its content. The zero padding
// keeps two digits per byte, giving 64 characters for 32 bytes.
std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Joins the message with those of its causes, so that searches for a token or a URL cover the
// whole chain and not just the outermost text.
std::string all_messages(const Error& e) {
  std::string s = e.message();
  for (const auto& m : e.cause_messages()) s += "\n" + m;
  return s;
}

// GoogleTest builds a new fixture for each test, so each starts with an empty cache. Within one
// test all clients share `cache_`, which makes a second client behave like a later run of the
// program.
class HubClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 300000 bytes is about 0.286 MiB, shown as 0.3 MiB in the progress lines below. The file must
    // be on disk before a hub starts, because the hub's configuration refers to it by path.
    big_ = testing::pattern_bytes(300000, 7);
    big_path_ = data_.path() / "model.bin";
    testing::write_file(big_path_, big_);
  }

  // One repository "acme/tiny" with two small files and one LFS file; `edit`
  // adjusts the file specs (faults).
  json config(const std::function<void(json&)>& edit = nullptr, bool with_token = true) {
    json files = {
        {"config.json", {{"text", "{\"a\": 1}"}, {"weak_etag", true}}},
        {"tokenizer.json", {{"text", std::string(5000, 't')}}},
        {"model.bin", {{"data_file", big_path_.string()}, {"lfs", true}}},
    };
    json repo = {{"commits", {kC1, kC2}}, {"aliases", {"old/tiny"}}, {"files", files}};
    json cfg = {{"token", with_token ? json(kToken) : json(nullptr)}, {"repos", {{"acme/tiny", repo}}}};
    // Runs last, on the finished repository entry, so an edit can add to or replace anything set
    // above.
    if (edit) edit(cfg["repos"]["acme/tiny"]);
    return cfg;
  }

  HubClient client(const FakeHub& hub, std::optional<std::string> token = kToken) const {
    HubConfig c;
    c.endpoint = hub.url();
    c.token = std::move(token);
    c.cache_dir = cache_.path().string();
    c.user_agent = "velkor-test";
    return HubClient(c);
  }

  fs::path repo_dir(const std::string& folder = "models--acme--tiny") const {
    return cache_.path() / folder;
  }

  // No blob that looks complete, and no snapshot entry, for a failed fetch.
  void expect_nothing_cached(const std::string& file) const {
    // Missing directories are fine, since a fetch may fail before creating them. `file` is
    // compared with the last path component only, so pass a plain name without directories.
    fs::path blobs = repo_dir() / "blobs";
    if (fs::exists(blobs)) {
      for (const auto& e : fs::directory_iterator(blobs)) {
        EXPECT_EQ(e.path().extension(), ".incomplete") << e.path();
      }
    }
    fs::path snaps = repo_dir() / "snapshots";
    if (fs::exists(snaps)) {
      for (const auto& e : fs::recursive_directory_iterator(snaps)) {
        EXPECT_NE(e.path().filename(), file) << e.path();
      }
    }
  }

  // The hub's source file and the client's cache are kept in separate directories, so checks that
  // walk the cache never meet the source.
  TempDir data_;
  TempDir cache_;
  std::string big_;
  fs::path big_path_;
};

TEST_F(HubClientTest, FreshFetchBuildsTheLayoutAndTheCacheAnswersAlone) {
  FakeHub hub(config());
  auto c = client(hub);
  std::map<std::string, std::string> want = {
      {"config.json", "{\"a\": 1}"}, {"tokenizer.json", std::string(5000, 't')}, {"model.bin", big_}};
  for (const auto& [name, body] : want) {
    auto path = c.fetch("acme/tiny", name, nullptr);
    ASSERT_TRUE(path) << all_messages(path.error());
    EXPECT_EQ(*path, (repo_dir() / "snapshots" / kC1 / name).string());
    EXPECT_EQ(read_file(*path), body);
    fs::path target = fs::read_symlink(*path);
    // The link is relative and climbs out of the commit and snapshots directories, hence two
    // levels.
    EXPECT_EQ(target.parent_path(), fs::path("../../blobs"));
    std::string etag = target.filename().string();
    // The LFS file is named by its 64-digit SHA-256, the small files by a 40-digit ETag.
    EXPECT_EQ(etag.size(), name == "model.bin" ? 64u : 40u);
    if (name == "model.bin") {
      EXPECT_EQ(etag, sha256_hex(big_));
    }
  }
  EXPECT_EQ(read_file(repo_dir() / "refs" / "main"), kC1);
  EXPECT_TRUE(fs::exists(cache_.path() / ".locks" / "models--acme--tiny" / (sha256_hex(big_) + ".lock")));
  for (const auto& e : fs::directory_iterator(repo_dir() / "blobs")) {
    EXPECT_NE(e.path().extension(), ".incomplete");
  }

  // `take_log` also empties the log. The final check, that cached fetches make no request, depends
  // on that.
  auto log = hub.take_log();
  int heads = 0;
  for (const auto& r : log) {
    if (r["method"] == "HEAD") {
      ++heads;
      // Metadata requests stop at the hub: the redirect to the LFS server is not followed until
      // the body is wanted.
      EXPECT_EQ(r["origin"], "hub");
    }
    EXPECT_EQ(r["user_agent"], "velkor-test");
  }
  EXPECT_EQ(heads, 3);

  // A second client over the same cache makes no request at all.
  auto again = client(hub);
  for (const auto& [name, body] : want) {
    auto path = again.fetch("acme/tiny", name, nullptr);
    ASSERT_TRUE(path);
    EXPECT_EQ(read_file(*path), body);
  }
  EXPECT_TRUE(hub.take_log().empty());
}

// The LFS body is served from another port. The token must not travel there, and the signed link
// must be requested exactly as it was received.
TEST_F(HubClientTest, TokenGoesToTheEndpointOnlyAndLinksAreUsedByteForByte) {
  FakeHub hub(config());
  auto path = client(hub).fetch("acme/tiny", "model.bin", nullptr);
  ASSERT_TRUE(path) << all_messages(path.error());
  bool saw_lfs = false;
  for (const auto& r : hub.take_log()) {
    if (r["origin"] == "hub") {
      EXPECT_EQ(r["authorization"], "Bearer " + kToken);
    } else {
      saw_lfs = true;
      // Same host, other port: another origin.
      EXPECT_TRUE(r["authorization"].is_null());
      // The fake refuses a signature that is not the one it sent, byte for byte.
      std::string p = r["path"];
      // Decoding and encoding the query again could change `%2B`, `%2F` or the bare `+`, and the
      // signature would no longer match.
      EXPECT_EQ(p.substr(p.find('?')), "?X-Amz-Signature=ab%2Fcd%2B%3D&Expires=1700000000&x=a+b");
    }
  }
  // Without this the test would pass even if the LFS server had never been asked.
  EXPECT_TRUE(saw_lfs);
}

TEST_F(HubClientTest, NoTokenSentWhenNoneIsConfigured) {
  // Both sides go without a token: the hub requires none and the client has none to send.
  FakeHub hub(config(nullptr, false));
  ASSERT_TRUE(client(hub, std::nullopt).fetch("acme/tiny", "config.json", nullptr));
  for (const auto& r : hub.take_log()) EXPECT_TRUE(r["authorization"].is_null());
}

// `spec_patch` is merged into the file's entry in the hub configuration. `message_part` may appear
// anywhere in the joined messages. `keeps_incomplete` tells whether a partial blob should survive
// the failure.
struct FaultCase {
  const char* file;
  json spec_patch;
  const char* message_part;
  bool keeps_incomplete;
};

TEST_F(HubClientTest, InjectedFaultsFailAndLeaveNoCompleteBlob) {
  // Only the two cut transfers keep a partial blob, because what arrived is still good for a
  // resume. A corrupt body arrived in full but is worthless, so it is deleted. Expected URLs stop
  // before the port, which differs from run to run.
  const FaultCase cases[] = {
      {"config.json", {{"fault", "not_found"}}, "config.json not found in acme/tiny at revision main (HTTP 404)", false},
      {"config.json", {{"fault", "unauthorized"}}, "not authorized to access acme/tiny (HTTP 401)", false},
      {"config.json", {{"fault", "server_error"}}, "HTTP 500 from http://127.0.0.1:", false},
      {"config.json", {{"fault", "bad_commit"}}, "invalid commit", false},
      {"config.json", {{"fault", "no_commit"}}, "no commit in the answer", false},
      {"config.json", {{"fault", "bad_etag"}}, "invalid ETag", false},
      {"model.bin", {{"fault", "bad_etag"}}, "invalid ETag", false},
      // A redirect's own Content-Length is not the file's size.
      {"model.bin", {{"fault", "bare_redirect"}}, "no size in the answer", false},
      {"model.bin", {{"fault", "corrupt"}}, "checksum mismatch for model.bin", false},
      {"model.bin", {{"fault", "cut"}, {"cut_at", 100000}}, "request to http://127.0.0.1:", true},
      {"tokenizer.json", {{"fault", "cut"}, {"cut_at", 1000}}, "request to http://127.0.0.1:", true},
      // The server repeats the Authorization header in its message.
      {"config.json", {{"fault", "echo_token"}}, "bad token Bearer [token]", false},
      // Nothing arrived: no empty blob stays behind.
      {"model.bin", {{"fault", "refused_redirect"}}, "not an http(s) URL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.spec_patch.dump());
    TempDir fresh;
    FakeHub hub(config([&](json& repo) { repo["files"][c.file].update(c.spec_patch); }));
    HubConfig cfg;
    cfg.endpoint = hub.url();
    cfg.token = kToken;
    cfg.cache_dir = cache_.path().string();
    cfg.user_agent = "velkor-test";
    // All rows use the same cache, so the previous row's files have to go. A partial `model.bin`
    // left by the cut row would otherwise still be there when a later row expects none.
    fs::remove_all(repo_dir());
    auto path = HubClient(cfg).fetch("acme/tiny", c.file, nullptr);
    ASSERT_FALSE(path);
    std::string text = all_messages(path.error());
    EXPECT_NE(text.find(c.message_part), std::string::npos) << text;
    // Neither the token nor the signed part of a link may appear in an error, whatever the server
    // sent back.
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    EXPECT_EQ(text.find("Signature"), std::string::npos) << text;
    expect_nothing_cached(c.file);
    // A failed first fetch must not record the branch; the ref would point to a commit with no
    // file behind it.
    EXPECT_FALSE(fs::exists(repo_dir() / "refs" / "main"));
    bool has_incomplete = false;
    if (fs::exists(repo_dir() / "blobs")) {
      for (const auto& e : fs::directory_iterator(repo_dir() / "blobs")) has_incomplete = true, (void)e;
    }
    EXPECT_EQ(has_incomplete, c.keeps_incomplete);
  }
}

// The announced size is 2^63, one more than a signed 64-bit integer can hold, so it also shows
// that the size is handled and printed as unsigned.
TEST_F(HubClientTest, AnnouncedSizeBeyondTheFreeSpaceIsRefusedBeforeTheBody) {
  FakeHub hub(config([](json& repo) { repo["files"]["model.bin"]["fault"] = "huge_size"; }));
  auto r = client(hub).fetch("acme/tiny", "model.bin", nullptr);
  ASSERT_FALSE(r);
  std::string text = all_messages(r.error());
  EXPECT_NE(text.find("not enough free space for model.bin: 9223372036854775808 bytes announced"),
            std::string::npos) << text;
  // The refusal rests on the size from the HEAD answer alone, so no GET may have been sent.
  for (const auto& entry : hub.log()) EXPECT_NE(entry["method"], "GET") << entry.dump();
  expect_nothing_cached("model.bin");
}

// Below the rate for the whole window: the transfer ends and what arrived stays.
// The window is shortened here; the program's is 60 s at 1 KiB/s.
TEST_F(HubClientTest, TricklingBodyEndsAsStalledAndKeepsThePart) {
  FakeHub hub(config([](json& repo) {
    repo["files"]["model.bin"].update({{"fault", "trickle"}, {"trickle_interval", 0.1}, {"trickle_for", 8}});
  }));
  // Starts from the usual client's configuration so that endpoint, token and cache stay the same
  // and only the window changes.
  HubClient c = client(hub);
  HubConfig cfg = c.config();
  cfg.stall_seconds = 1;
  auto r = HubClient(cfg).fetch("acme/tiny", "model.bin", nullptr);
  ASSERT_FALSE(r);
  std::string text = all_messages(r.error());
  EXPECT_NE(text.find("stalled: less than 1024 bytes/s for 1 s"), std::string::npos) << text;
  bool kept = false;
  for (const auto& e : fs::directory_iterator(repo_dir() / "blobs")) {
    // The size is checked as well as the extension: bytes received before the stall have to be on
    // disk for a later resume.
    kept = e.path().extension() == ".incomplete" && fs::file_size(e.path()) > 0;
  }
  EXPECT_TRUE(kept);
}

TEST_F(HubClientTest, EmptyFileAndCredentialsInTheEndpoint) {
  FakeHub hub(config([](json& repo) { repo["files"]["empty.txt"] = {{"text", ""}}; }));
  auto path = client(hub).fetch("acme/tiny", "empty.txt", nullptr);
  ASSERT_TRUE(path) << all_messages(path.error());
  EXPECT_EQ(read_file(*path), "");
  EXPECT_EQ(fs::read_symlink(*path).filename().string(), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");

  // This hub asks for no token because the configuration below sets none; the request therefore
  // gets as far as the injected server error.
  FakeHub failing(config([](json& repo) { repo["files"]["config.json"]["fault"] = "server_error"; }, false));
  HubConfig c;
  c.endpoint = "http://user:pw@127.0.0.1:" + std::to_string(failing.hub_port());
  c.cache_dir = cache_.path().string();
  c.user_agent = "velkor-test";
  auto r = HubClient(c).fetch("acme/tiny", "config.json", nullptr);
  ASSERT_FALSE(r);
  std::string text = all_messages(r.error());
  EXPECT_NE(text.find("HTTP 500 from http://127.0.0.1:"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw"), std::string::npos) << text;
}

TEST_F(HubClientTest, UnknownRepositoryAndBadNames) {
  FakeHub hub(config());
  auto c = client(hub);
  auto missing = c.fetch("nobody/none", "config.json", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("repository nobody/none not found"), std::string::npos);
  // Bad file names and repository ids are refused locally, before any request. The request count
  // at the end proves it, as the eight calls add nothing to the log.
  for (const char* bad : {"../x", "/etc/passwd", "a//b", ""}) {
    EXPECT_FALSE(c.fetch("acme/tiny", bad, nullptr)) << bad;
  }
  for (const char* bad : {"a/", "/b", "../x", "a/b/c"}) {
    EXPECT_FALSE(c.fetch(bad, "config.json", nullptr)) << bad;
  }
  EXPECT_EQ(hub.take_log().size(), 1u);  // only the unknown repository was asked
}

TEST_F(HubClientTest, WrongTokenIsUnauthorizedAndNotShown) {
  FakeHub hub(config());
  // The hub expects `kToken`, so any other value gets a 401. The error must not repeat the
  // rejected token, which may be a real one with a typing mistake.
  auto r = client(hub, std::string("hf_wrong_but_secret")).fetch("acme/tiny", "config.json", nullptr);
  ASSERT_FALSE(r);
  std::string text = all_messages(r.error());
  EXPECT_NE(text.find("HTTP 401"), std::string::npos) << text;
  EXPECT_EQ(text.find("hf_wrong_but_secret"), std::string::npos) << text;
}

TEST_F(HubClientTest, ResumesAfterACutBody) {
  FakeHub hub(config([](json& repo) {
    // The fault applies once, so the first fetch is cut and the second gets everything it asks
    // for.
    repo["files"]["model.bin"].update({{"fault", "cut"}, {"cut_at", 100000}, {"fault_times", 1}});
  }));
  auto c = client(hub);
  ASSERT_FALSE(c.fetch("acme/tiny", "model.bin", nullptr));
  // The partial file carries the ETag of the blob it will become. That is how the next fetch finds
  // it and knows it belongs to the same content.
  fs::path incomplete = repo_dir() / "blobs" / (sha256_hex(big_) + ".incomplete");
  ASSERT_TRUE(fs::exists(incomplete));
  EXPECT_EQ(fs::file_size(incomplete), 100000u);
  // Drops the first attempt's requests, so the loop below sees only the resumed one.
  hub.take_log();

  // Has neither a buffer nor a usable descriptor, so nothing is shown, but the counters still
  // work.
  auto progress = std::make_shared<DownloadProgress>("model.bin", nullptr, -1);
  auto path = c.fetch("acme/tiny", "model.bin", progress);
  ASSERT_TRUE(path) << all_messages(path.error());
  EXPECT_EQ(read_file(*path), big_);
  EXPECT_FALSE(fs::exists(incomplete));
  // The 100000 bytes already on disk count as downloaded, so progress ends at 300000 and not at
  // the 200000 transferred now.
  EXPECT_EQ(progress->downloaded(), big_.size());
  bool resumed = false;
  for (const auto& r : hub.take_log()) {
    if (r["origin"] == "lfs") {
      EXPECT_EQ(r["range"], "bytes=100000-");
      resumed = true;
    }
  }
  EXPECT_TRUE(resumed);
}

// When the server answers a resume with 416, the same `fetch` call asks again without a Range. The
// caller sees no error.
TEST_F(HubClientTest, RefusedResumePointStartsOver) {
  FakeHub hub(config([](json& repo) {
    repo["files"]["model.bin"].update({{"fault", "range_416"}, {"fault_times", 1}});
  }));
  testing::write_file(repo_dir() / "blobs" / (sha256_hex(big_) + ".incomplete"), big_.substr(0, 1000));
  auto path = client(hub).fetch("acme/tiny", "model.bin", nullptr);
  ASSERT_TRUE(path) << all_messages(path.error());
  EXPECT_EQ(read_file(*path), big_);
  std::vector<std::string> ranges;
  for (const auto& r : hub.take_log()) {
    // A request without a Range header is recorded as an empty string, so both attempts can be
    // compared in order.
    if (r["origin"] == "lfs") ranges.push_back(r["range"].is_null() ? "" : r["range"].get<std::string>());
  }
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=1000-", ""}));
}

TEST_F(HubClientTest, CorruptPartialDownloadIsDeletedOnMismatch) {
  FakeHub hub(config());
  fs::path incomplete = repo_dir() / "blobs" / (sha256_hex(big_) + ".incomplete");
  // The wrong prefix has a plausible length: resuming adds the other 299000 bytes and the size
  // comes out right. Only a checksum that includes the bytes already on disk can notice.
  testing::write_file(incomplete, std::string(1000, 'x'));
  auto c = client(hub);
  auto first = c.fetch("acme/tiny", "model.bin", nullptr);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message().find("checksum mismatch"), std::string::npos);
  // Deleting the partial file is essential. If it stayed, each later fetch would resume from the
  // same bad bytes and fail again.
  EXPECT_FALSE(fs::exists(incomplete));
  expect_nothing_cached("model.bin");
  auto second = c.fetch("acme/tiny", "model.bin", nullptr);
  ASSERT_TRUE(second) << all_messages(second.error());
  EXPECT_EQ(read_file(*second), big_);
}

TEST_F(HubClientTest, SlowChunkedBodiesReportGrowingProgress) {
  FakeHub hub(config([](json& repo) { repo["files"]["model.bin"]["fault"] = "slow"; }));
  TempDir out;
  int fd = ::open((out.path() / "lines").c_str(), O_RDWR | O_CREAT, 0600);
  auto progress = std::make_shared<DownloadProgress>("model.bin", nullptr, fd);
  auto path = client(hub).fetch("acme/tiny", "model.bin", progress);
  ::close(fd);
  ASSERT_TRUE(path) << all_messages(path.error());
  EXPECT_EQ(read_file(*path), big_);
  std::string lines = read_file(out.path() / "lines");
  // Several distinct lines, each overwriting the last, the final one complete.
  std::vector<std::string> parts;
  size_t pos = 0;
  // Splits the output at the five-byte erase sequence: with one at position 0, the text starts at
  // 5 and runs to the next one. Moving on by a single byte is enough for the search to find the
  // next sequence.
  while ((pos = lines.find("\r\x1b[2K", pos)) != std::string::npos) {
    size_t next = lines.find("\r\x1b[2K", pos + 1);
    parts.push_back(lines.substr(pos + 5, next == std::string::npos ? std::string::npos : next - pos - 5));
    pos += 1;
  }
  // Also guards `front()` and `back()`, which need a non-empty list.
  ASSERT_GE(parts.size(), 4u);
  EXPECT_EQ(parts.front(), "[download] model.bin:   0.0% (0.0 MiB/0.3 MiB)");
  EXPECT_EQ(parts.back(), "[download] model.bin: 100.0% (0.3 MiB/0.3 MiB)");
  double last = -1;
  for (const auto& p : parts) {
    // `stod` skips the padding blanks and stops at the percent sign. This works because the size
    // is known from the start, so no line reads "starting".
    double pct = std::stod(p.substr(p.find(": ") + 2));
    EXPECT_GE(pct, last) << p;
    last = pct;
  }
  // The last event reached the total, so completion adds nothing, not even a line feed.
  EXPECT_NE(lines.back(), '\n');
}

TEST_F(HubClientTest, HostModeSendsDownloadFramesAndNoLines) {
  FakeHub hub(config());
  TempDir out;
  int frames_fd = ::open((out.path() / "frames").c_str(), O_RDWR | O_CREAT, 0600);
  int lines_fd = ::open((out.path() / "lines").c_str(), O_RDWR | O_CREAT, 0600);
  auto buffer = std::make_shared<shell::IpcStdoutBuffer>(frames_fd);
  auto progress = std::make_shared<DownloadProgress>("model.bin", buffer, lines_fd);
  auto path = client(hub).fetch("acme/tiny", "model.bin", progress);
  ::close(frames_fd);
  ::close(lines_fd);
  ASSERT_TRUE(path) << all_messages(path.error());
  EXPECT_EQ(read_file(out.path() / "lines"), "");
  std::string bytes = read_file(out.path() / "frames");
  std::vector<json> frames;
  for (const auto& payload : testing::split_frames(bytes)) frames.push_back(json::parse(payload));
  // The least possible is one frame at 0.0 and one at 1.0.
  ASSERT_GE(frames.size(), 2u);
  float last = -1.0f;
  for (const auto& f : frames) {
    EXPECT_EQ(f["phase"], "download");
    EXPECT_EQ(f["operation"], "Downloading model.bin");
    // Strictly greater, so a repeated fraction fails too. `last` starts below zero to let the
    // first frame at 0.0 pass.
    EXPECT_GT(f["progress"].get<float>(), last);
    last = f["progress"].get<float>();
  }
  EXPECT_EQ(frames.front()["progress"].get<float>(), 0.0f);
  EXPECT_EQ(frames.back()["progress"].get<float>(), 1.0f);
}

TEST_F(HubClientTest, FetchAtACommitWritesNoRef) {
  FakeHub hub(config());
  auto c = client(hub);
  // The result carries the commit along with the path, so a caller can pin further files to it.
  auto other = c.fetch_at("acme/tiny", kC2, "config.json", nullptr);
  ASSERT_TRUE(other) << all_messages(other.error());
  EXPECT_EQ(other->commit, kC2);
  EXPECT_EQ(other->path, (repo_dir() / "snapshots" / kC2 / "config.json").string());
  // A commit is not a branch: nothing goes to refs/.
  EXPECT_FALSE(fs::exists(repo_dir() / "refs"));
  hub.take_log();
  // The commit is given, so the snapshot path is known without a ref and the cache can answer with
  // no request.
  ASSERT_TRUE(c.fetch_at("acme/tiny", kC2, "config.json", nullptr));
  EXPECT_TRUE(hub.take_log().empty());
}

TEST_F(HubClientTest, RelativeRedirectIsFollowedOnTheEndpoint) {
  FakeHub hub(config());
  auto path = client(hub).fetch("old/tiny", "model.bin", nullptr);
  ASSERT_TRUE(path) << all_messages(path.error());
  EXPECT_EQ(read_file(*path), big_);
  // The cache directory follows the name that was asked for, not the repository the redirect led
  // to, so the next fetch under the old name finds it.
  EXPECT_EQ(read_file(repo_dir("models--old--tiny") / "refs" / "main"), kC1);
  int hub_heads = 0;
  for (const auto& r : hub.take_log()) {
    if (r["origin"] == "hub") {
      ++hub_heads;
      // A relative redirect stays on the same origin, so the token goes along on the second
      // request too.
      EXPECT_EQ(r["authorization"], "Bearer " + kToken);
    }
  }
  EXPECT_EQ(hub_heads, 2);  // the alias, then the repository it points to
}

TEST_F(HubClientTest, BlobAlreadyPresentIsLinkedWithoutItsBody) {
  FakeHub hub(config());
  auto c = client(hub);
  auto first = c.fetch("acme/tiny", "model.bin", nullptr);
  ASSERT_TRUE(first);
  // As the JavaScript client leaves a cache: a blob, but no refs/main and no link.
  fs::remove_all(repo_dir() / "refs");
  // With ref and snapshot gone, the client no longer knows the commit or the ETag and has to ask
  // the hub again.
  fs::remove_all(repo_dir() / "snapshots");
  hub.take_log();
  auto second = c.fetch("acme/tiny", "model.bin", nullptr);
  ASSERT_TRUE(second) << all_messages(second.error());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_file(*second), big_);
  EXPECT_EQ(read_file(repo_dir() / "refs" / "main"), kC1);
  auto log = hub.take_log();
  // One HEAD names the blob, the blob is already there, and only the ref and the link are written
  // again.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "HEAD");
}

TEST_F(HubClientTest, ConcurrentFetchesOfOneFileShareOneDownload) {
  FakeHub hub(config([](json& repo) { repo["files"]["model.bin"]["fault"] = "slow"; }));
  std::vector<std::thread> threads;
  // Each slot starts as an error, so a thread that never stored its result would fail the checks
  // below. Threads write to separate elements and need no lock.
  std::vector<Result<std::string>> results(4, Result<std::string>(Error("not run")));
  for (int i = 0; i < 4; ++i) {
    // Each thread builds its own client, so they share nothing but the cache directory, and
    // coordination has to go through it.
    threads.emplace_back([&, i] { results[i] = client(hub).fetch("acme/tiny", "model.bin", nullptr); });
  }
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    ASSERT_TRUE(r) << all_messages(r.error());
    EXPECT_EQ(read_file(*r), big_);
  }
  int bodies = 0;
  for (const auto& r : hub.take_log()) bodies += r["origin"] == "lfs";
  // One client downloads while the others wait; they then find the finished blob and only link it.
  EXPECT_EQ(bodies, 1);
}

TEST_F(HubClientTest, BodyComesFromTheCommitItsMetadataNamed) {
  // main moves between the HEAD and the GET of a small file.
  FakeHub hub(config([&](json& repo) {
    repo["advance_main_after"] = 1;
    // The two versions have the same length, so a body from the wrong commit would not be noticed
    // by its size.
    repo["files"]["config.json"]["per_commit"] = {{kC2, {{"text", "{\"a\": 2}"}}}};
  }));
  auto path = client(hub).fetch("acme/tiny", "config.json", nullptr);
  ASSERT_TRUE(path) << all_messages(path.error());
  EXPECT_EQ(*path, (repo_dir() / "snapshots" / kC1 / "config.json").string());
  EXPECT_EQ(read_file(*path), "{\"a\": 1}");
  std::vector<std::string> gets;
  for (const auto& r : hub.take_log()) {
    if (r["method"] == "GET") gets.push_back(r["path"]);
  }
  // The GET names the commit from the HEAD answer instead of `main`, which has moved on by then.
  EXPECT_EQ(gets, std::vector<std::string>{"/acme/tiny/resolve/" + kC1 + "/config.json"});
}

TEST_F(HubClientTest, PinnedCommitKeepsOneSnapshotWhenMainMoves) {
  FakeHub hub(config([&](json& repo) {
    repo["advance_main_after"] = 1;
    repo["files"]["tokenizer.json"]["per_commit"] = {{kC2, {{"text", "moved"}}}};
  }));
  ::setenv("HF_ENDPOINT", (hub.url() + "/").c_str(), 1);
  ::setenv("HF_HUB_CACHE", cache_.path().c_str(), 1);
  ::setenv("HF_TOKEN", kToken.c_str(), 1);
  // Takes no configuration, so endpoint, cache and token are passed through the environment above.
  // Only the first file is looked up on `main`; the commit it reports is used for the rest.
  auto dir = resolve_hf_snapshot("acme/tiny", {"config.json", "tokenizer.json", "model.bin"});
  ::unsetenv("HF_ENDPOINT");
  ::unsetenv("HF_HUB_CACHE");
  ::unsetenv("HF_TOKEN");
  // Checked only after the variables are removed, because a failing ASSERT returns at once and
  // would leave them set for other tests.
  ASSERT_TRUE(dir) << all_messages(dir.error());
  EXPECT_EQ(*dir, (repo_dir() / "snapshots" / kC1).string());
  // By now `main` is at `kC2`, where this file reads "moved". The old content shows that the
  // snapshot does not mix two commits.
  EXPECT_EQ(read_file(fs::path(*dir) / "tokenizer.json"), std::string(5000, 't'));
  EXPECT_EQ(read_file(repo_dir() / "refs" / "main"), kC1);
  std::vector<std::string> heads;
  for (const auto& r : hub.take_log()) {
    if (r["method"] == "HEAD") heads.push_back(r["path"]);
  }
  // The order is that of the list passed in, and just the first path contains `main`.
  EXPECT_EQ(heads, (std::vector<std::string>{"/acme/tiny/resolve/main/config.json",
                                             "/acme/tiny/resolve/" + kC1 + "/tokenizer.json",
                                             "/acme/tiny/resolve/" + kC1 + "/model.bin"}));
}

}  // namespace
}  // namespace velkor::hub
