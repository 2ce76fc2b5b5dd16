// The real binary against the fake hub: `--model acestep-turbo --inspect`
// downloads the twelve files with progress lines, lists them, and a second run
// is served from the cache alone.
#include <gtest/gtest.h>

#include <map>

#include "acestep/files.h"
#include "support/fake_hub.h"

namespace velkor::hub {
namespace {

using nlohmann::json;
using testing::FakeHub;
using testing::TempDir;
namespace fs = std::filesystem;

// Runs the program against a hub server started by the test, with the cache and home directory in
// temporary folders, and checks downloads, failures and token handling from the outside. Each test
// describes the repositories in JSON, passes the server's URL through the environment and then
// reads stdout, stderr and, in the first test, the cache. The program is driven in two ways: by
// arguments, or by a framed request on stdin that is answered with frames on stdout.
const std::string kC1 = "abcdefabcdefabcdefabcdefabcdefabcdefabcd";

using velkor::testing::RunResult;

// Runs the program with nothing in its environment but `env`.
RunResult run_generate(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                       const std::string& input = "") {
  velkor::testing::RunOptions o;
  o.args = args;
  o.env = env;
  // Settings such as HF_TOKEN or a proxy in the developer's shell could change the outcome, so the
  // child sees none of them.
  o.inherit_env = false;
  o.stdin_bytes = input;
  return velkor::testing::run_binary(VELKOR_GENERATE_BINARY, o);
}

TEST(HubCli, InspectDownloadsTheTwelveFilesOnceThenUsesTheCache) {
  TempDir data, cache, run;
  std::vector<std::string> names = acestep::acestep_required_files(false, shell::AceStepLmSize::Lm0_6B);
  ASSERT_EQ(names.size(), 12u);
  json files = json::object();
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    // The length test comes first because size() - 4 would wrap for a shorter name and make substr
    // throw.
    if (n.size() > 4 && n.substr(n.size() - 4) == ".bpk") {
      fs::path p = data.path() / n;
      testing::write_file(p, testing::pattern_bytes(150000 + i * 1000, static_cast<uint32_t>(i)));
      files[n] = {{"data_file", p.string()}, {"lfs", true}};
    } else {
      files[n] = {{"text", "{\"file\": \"" + n + "\"}"}};
    }
  }
  FakeHub hub({{"token", nullptr},
               {"repos", {{std::string(acestep::acestep_turbo_repo), {{"commits", {kC1}}, {"files", files}}}}}});
  std::map<std::string, std::string> env = {{"HF_ENDPOINT", hub.url()}, {"HF_HUB_CACHE", cache.path().string()},
                                            {"HOME", run.path().string()}, {"PATH", "/usr/bin:/bin"}};
  std::vector<std::string> args = {"--model", "acestep-turbo", "--inspect", "x"};

  RunResult first = run_generate(args, env);
  ASSERT_EQ(first.status, 0) << first.err;
  // The hub cache writes the slash of the repository name as two dashes and gives each commit its
  // own snapshot directory.
  std::string snapshot = (cache.path() / "models--velkor-audio--ACE-Step-1.5-turbo-burn" / "snapshots" / kC1).string();
  EXPECT_NE(first.out.find(snapshot), std::string::npos) << first.out;
  for (const auto& n : names) {
    EXPECT_NE(first.out.find("  " + n + "\n"), std::string::npos) << n;
    // The carriage return and the erase-line sequence redraw the progress in place, so stderr may
    // hold earlier percentages too and just the final one is looked for.
    EXPECT_NE(first.err.find("\r\x1b[2K[download] " + n + ": 100.0% ("), std::string::npos) << n;
    // Hub caches keep the bytes in a blobs directory and link to them from the snapshot.
    EXPECT_TRUE(fs::is_symlink(fs::path(snapshot) / n)) << n;
  }
  // This call must also clear the log: the emptiness check after the second run counts on it.
  // Twelve files at two requests each give the minimum of 24.
  size_t requests = hub.take_log().size();
  EXPECT_GE(requests, 24u);  // a HEAD and a body for each

  RunResult second = run_generate(args, env);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(second.err, "");
  EXPECT_TRUE(hub.take_log().empty());
}

TEST(HubCli, FetchFailureIsReportedWithItsCause) {
  TempDir cache, run;
  FakeHub hub({{"token", nullptr}, {"repos", json::object()}});
  std::map<std::string, std::string> env = {{"HF_ENDPOINT", hub.url()}, {"HF_HUB_CACHE", cache.path().string()},
                                            {"HOME", run.path().string()}};
  RunResult r = run_generate({"--model", "acestep-turbo", "--inspect", "x"}, env);
  EXPECT_EQ(r.status, 1);
  // Fetching stops at the first failure, so the report names entry 0 of the same list.
  std::string first = acestep::acestep_required_files(false, shell::AceStepLmSize::Lm0_6B)[0];
  std::string want = fmt::format("Error: failed to fetch {}/{}\n\nCaused by:\n    repository {} not found",
                                 acestep::acestep_turbo_repo, first, acestep::acestep_turbo_repo);
  EXPECT_EQ(r.err.rfind(want, 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

// A server that repeats the Authorization header in its message does not get
// the token printed: not on standard error, not in the host's error frame.
TEST(HubCli, EchoedTokenStaysOutOfBothModes) {
  TempDir cache, run;
  const std::string token = "hf_echo_me_not_123";
  json files = json::object();
  for (const auto& n : acestep::acestep_required_files(false, shell::AceStepLmSize::Lm0_6B))
    files[n] = {{"text", "{}"}, {"fault", "echo_token"}};
  FakeHub hub({{"token", token},
               {"repos", {{std::string(acestep::acestep_turbo_repo), {{"commits", {kC1}}, {"files", files}}}}}});
  std::map<std::string, std::string> env = {{"HF_ENDPOINT", hub.url()}, {"HF_HUB_CACHE", cache.path().string()},
                                            {"HOME", run.path().string()}, {"HF_TOKEN", token}};
  RunResult cli = run_generate({"--model", "acestep-turbo", "--inspect", "x"}, env);
  EXPECT_EQ(cli.status, 1);
  // Needed beside the check after it: it shows that the server's message did reach stderr, without
  // which the token's absence would prove nothing.
  EXPECT_NE(cli.err.find("bad token Bearer [token]"), std::string::npos) << cli.err;
  EXPECT_EQ(cli.err.find(token), std::string::npos) << cli.err;

  // Added to the same env, this selects host mode, so the second run takes its request from stdin
  // and needs no arguments.
  env["VELKOR_BURN_SOCKETPAIR"] = "1";
  std::string request = velkor::testing::host_request(
      {{"model", "acestep-turbo"}, {"prompt", "x"}, {"output_path", (run.path() / "o.wav").string()}});
  RunResult host = run_generate({}, env, velkor::testing::frame(request));
  EXPECT_NE(host.status, 0);
  std::string frames;
  for (const auto& payload : testing::split_frames(host.out)) frames += payload + "\n";
  // Makes sure that an error frame arrived before its text is searched for the token.
  EXPECT_NE(frames.find("\"error\""), std::string::npos) << frames;
  EXPECT_EQ(frames.find(token), std::string::npos) << frames;
  EXPECT_EQ(host.err.find(token), std::string::npos) << host.err;
}

#if defined(VELKOR_HAVE_MIDI_LLM_RUNNER)
// In host mode the downloads show as frames of phase "download" and print no line.
TEST(HubCli, HostModeDownloadsSendFrames) {
  TempDir cache, run;
  json files = {{"tokenizer.json", {{"text", "{}"}}},
                {"model.safetensors", {{"text", std::string(70000, 'w')}, {"lfs", true}}}};
  FakeHub hub({{"token", nullptr},
               {"repos", {{"kestrune/MIDI-LLM_Llama-3.2-1B", {{"commits", {kC1}}, {"files", files}}}}}});
  std::string request = velkor::testing::host_request({{"model", "midi-llm"},
                                                       {"prompt", "x"},
                                                       {"output_path", (run.path() / "o.mid").string()},
                                                       {"length", 10000},
                                                       {"midi_max_tokens", 4}});
  std::map<std::string, std::string> env = {{"VELKOR_BURN_SOCKETPAIR", "1"}, {"HF_ENDPOINT", hub.url()},
                                            {"HF_HUB_CACHE", cache.path().string()}, {"HOME", run.path().string()}};
  RunResult r = run_generate({}, env, velkor::testing::frame(request));
  EXPECT_EQ(r.err.find("[download]"), std::string::npos) << r.err;
  // (operation, progress) of every download frame, in order.
  std::vector<std::pair<std::string, float>> downloads;
  for (const auto& payload : testing::split_frames(r.out)) {
    json f = json::parse(payload);
    // Frames of other phases are dropped, so neighbours in downloads are consecutive download
    // steps.
    if (f.contains("phase") && f["phase"] == "download") downloads.emplace_back(f["operation"], f["progress"]);
  }
  // Each file goes from 0.0 up to 1.0; the optional config.json is not in the repository.
  std::vector<std::string> order;
  for (size_t i = 0; i < downloads.size(); ++i) {
    const auto& [op, progress] = downloads[i];
    // A changed operation opens a new file and must start at exactly 0; within one operation the
    // progress must rise strictly, so a repeated value fails. For example 0, 0.4, 1 passes and 0,
    // 0.4, 0.4, 1 does not.
    if (order.empty() || order.back() != op) {
      order.push_back(op);
      EXPECT_EQ(progress, 0.0f) << op;
    } else {
      // i - 1 is valid here: at i = 0 order is empty, which takes the other branch.
      EXPECT_GT(progress, downloads[i - 1].second) << op;
    }
    if (i + 1 == downloads.size() || downloads[i + 1].first != op) {
      EXPECT_EQ(progress, 1.0f) << op;
    }
  }
  // Also catches a run without download frames, where the loop above would check nothing.
  EXPECT_EQ(order, (std::vector<std::string>{"Downloading tokenizer.json", "Downloading model.safetensors"}));
}
#endif

}  // namespace
}  // namespace velkor::hub
