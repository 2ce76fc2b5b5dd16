// A cache written by this client is read by the npm @huggingface/hub client's
// cache functions, and one written by that client is used by this one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>

#include "support/fake_hub.h"
#include "shell/hub/hub_client.h"

namespace velkor::hub {
namespace {

using nlohmann::json;
using testing::FakeHub;
using testing::TempDir;
using testing::read_file;
namespace fs = std::filesystem;

// A full 40-digit commit id, the only commit the fake hub gets in these tests, so the same string
// must turn up as the snapshot directory's name, as commitOid and as the text of refs/main.
const std::string kC1 = "1111111111111111111111111111111111111111";
const std::string kToken = "hf_interop_token";

// An unset or empty VELKOR_ROOT falls back to the source root fixed at compile time.
fs::path node_modules() {
  const char* root = std::getenv("VELKOR_ROOT");
  return fs::path(root && *root ? root : VELKOR_SOURCE_ROOT) / "tests" / "js" / "node_modules";
}

// Runs the driver script; gives its standard output, or an error text.
Result<json> run_node(const std::vector<std::string>& args) {
  // Each argument goes between single quotes unescaped, so it must not contain a single quote
  // itself. run_shell captures standard output alone, which is why the script has to print its
  // JSON there.
  std::string cmd = "node '" VELKOR_SOURCE_ROOT "/tests/shell/hub/js_cache_interop.cjs' '" +
                    node_modules().string() + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  auto [out, status] = velkor::testing::run_shell(cmd);
  if (status != 0) return fail("node failed ({}): {}", status, out);
  try {
    return json::parse(out);
  } catch (const std::exception& e) {
    return fail("bad output: {}", out);
  }
}

// GoogleTest builds a new fixture object for each test, so both tests start with an empty cache_
// and their own hub, and neither sees files the other downloaded.
class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(node_modules() / "@huggingface" / "hub")) {
      // With VELKOR_ROOT set, a missing npm package is a failure; without it the test is only
      // skipped. Both macros return from SetUp, so hub_ stays null on these paths, and GoogleTest
      // then does not run the test body.
      if (std::getenv("VELKOR_ROOT")) FAIL() << "npm @huggingface/hub is not installed (scripts/setup --test)";
      GTEST_SKIP() << "npm @huggingface/hub is not installed";
    }
    big_ = testing::pattern_bytes(200000, 3);
    testing::write_file(data_.path() / "model.bin", big_);
    json files = {
        {"config.json", {{"text", "{\"hidden\": 8}"}}},
        {"model.bin", {{"data_file", (data_.path() / "model.bin").string()}, {"lfs", true}}},
    };
    // The nested braces become JSON objects where every element is a pair starting with a string,
    // and arrays otherwise: {kC1} is a one-element commit list.
    json cfg = {{"token", kToken}, {"repos", {{"acme/tiny", {{"commits", {kC1}}, {"files", files}}}}}};
    hub_ = std::make_unique<FakeHub>(cfg);
  }

  // Uses the same cache_ directory that the tests hand to the node script; that shared directory
  // is how the two clients meet.
  HubClient client() const {
    HubConfig c;
    c.endpoint = hub_->url();
    c.token = kToken;
    c.cache_dir = cache_.path().string();
    c.user_agent = "velkor-test";
    return HubClient(c);
  }

  // Members are destroyed in reverse order, so the hub goes first and the directory holding the
  // model.bin it serves goes after it.
  TempDir data_;
  TempDir cache_;
  std::string big_;
  std::unique_ptr<FakeHub> hub_;
};

TEST_F(InteropTest, OurCacheReadsInTheJavaScriptClient) {
  auto c = client();
  for (const char* f : {"config.json", "model.bin"}) {
    auto p = c.fetch("acme/tiny", f, nullptr);
    ASSERT_TRUE(p) << p.error().message();
  }
  auto scan = run_node({"scan", cache_.path().string()});
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_TRUE((*scan)["warnings"].empty()) << scan->dump();
  ASSERT_EQ((*scan)["repos"].size(), 1u) << scan->dump();
  const json& repo = (*scan)["repos"][0];
  EXPECT_EQ(repo["id"], "acme/tiny");
  EXPECT_EQ(repo["type"], "model");
  EXPECT_EQ(repo["filesCount"], 2);
  // config.json adds 13 bytes to the size of big_.
  EXPECT_EQ(repo["size"], big_.size() + std::string("{\"hidden\": 8}").size());
  ASSERT_EQ(repo["revisions"].size(), 1u);
  const json& rev = repo["revisions"][0];
  EXPECT_EQ(rev["commitOid"], kC1);
  EXPECT_EQ(rev["refs"], json::array({"main"}));
  ASSERT_EQ(rev["files"].size(), 2u);
  EXPECT_EQ(rev["files"][1]["name"], "model.bin");
  EXPECT_EQ(rev["files"][1]["size"], big_.size());
  EXPECT_EQ(rev["files"][1]["blob"].get<std::string>().size(), 64u);

  // Asked for the commit, the JavaScript client finds our files without a request.
  hub_->take_log();
  // The log was taken just before, so an empty log afterwards shows that this download made no
  // request. The last argument is the commit; the other test leaves it out.
  auto got = run_node({"download", cache_.path().string(), hub_->url(), kToken, "acme/tiny", "model.bin", kC1});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["path"], (cache_.path() / "models--acme--tiny" / "snapshots" / kC1 / "model.bin").string());
  EXPECT_TRUE(hub_->take_log().empty());
}

TEST_F(InteropTest, JavaScriptCacheIsUsedWithoutFetchingBodiesAgain) {
  for (const char* f : {"config.json", "model.bin"}) {
    auto got = run_node({"download", cache_.path().string(), hub_->url(), kToken, "acme/tiny", f});
    ASSERT_TRUE(got) << got.error().message();
  }
  // Without refs/main, the fetches below cannot learn the commit from the cache, which accounts
  // for the single request expected later.
  EXPECT_FALSE(fs::exists(cache_.path() / "models--acme--tiny" / "refs" / "main"));
  hub_->take_log();

  auto c = client();
  for (const char* f : {"config.json", "model.bin"}) {
    auto p = c.fetch("acme/tiny", f, nullptr);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, (cache_.path() / "models--acme--tiny" / "snapshots" / kC1 / f).string());
  }
  EXPECT_EQ(read_file(cache_.path() / "models--acme--tiny" / "snapshots" / kC1 / "model.bin"), big_);
  auto log = hub_->take_log();
  // One metadata request finds the commit; from then on refs/main answers, and
  // no body is fetched again.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "HEAD");
  // The comparison is exact: the ref file holds the bare commit id with no newline after it.
  EXPECT_EQ(read_file(cache_.path() / "models--acme--tiny" / "refs" / "main"), kC1);

  // And the cache still scans cleanly, now with its ref.
  auto scan = run_node({"scan", cache_.path().string()});
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_TRUE((*scan)["warnings"].empty()) << scan->dump();
  EXPECT_EQ((*scan)["repos"][0]["revisions"][0]["refs"], json::array({"main"}));
}

}  // namespace
}  // namespace velkor::hub
