// Hugging Face hub client on libcurl, with the standard local hub cache.
//
// The cache is the one the official Python and JavaScript clients use, so it is
// shared with them both ways:
//   {cache}/models--{owner}--{name}/blobs/{etag}
//   {cache}/models--{owner}--{name}/snapshots/{commit}/{file} -> ../../blobs/{etag}
//   {cache}/models--{owner}--{name}/refs/main                 (the commit, 40 hex)
//   {cache}/.locks/models--{owner}--{name}/{etag}.lock
//
// Configuration comes from the environment: HF_ENDPOINT, HF_TOKEN, HF_TOKEN_PATH,
// HF_HOME, HF_HUB_CACHE, HUGGINGFACE_HUB_CACHE, HF_HUB_DISABLE_IMPLICIT_TOKEN,
// HF_HUB_USER_AGENT_ORIGIN, XDG_CACHE_HOME and HOME. The token is never put into a
// message and is sent only to the endpoint's own origin.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "shell/hub/download_progress.h"

namespace velkor::hub {

struct HubConfig {
  std::string endpoint = "https://huggingface.co";  // no trailing "/"
  std::optional<std::string> token;                 // never printed
  std::string cache_dir;                            // the hub cache (HF_HUB_CACHE)
  std::string user_agent;
  // A transfer that stays below `stall_bytes_per_second` for `stall_seconds`
  // ends with an error; what arrived is kept for a resume.
  long stall_bytes_per_second = 1024;
  long stall_seconds = 60;
};

// Reads the configuration from the environment. Fails only on an unusable
// environment (no cache location at all, a malformed endpoint).
Result<HubConfig> hub_config_from_env();
// The same over any variable lookup (tests).
Result<HubConfig> hub_config_from(
    const std::function<std::optional<std::string>(const char*)>& getenv);

// A file in the cache: its path inside snapshots/{commit}/ and that commit.
struct CachedFile {
  std::string path;
  std::string commit;
};

class HubClient {
 public:
  explicit HubClient(HubConfig config);
  // "failed to initialize Hugging Face client" is the caller's wording; this
  // gives the client's own error.
  static Result<HubClient> from_env();

  const HubConfig& config() const { return config_; }

  // Blocking fetch of `file_name` from the model repository `repo_id`
  // ("owner/name") at revision "main". A file already cached for "main" is used
  // without any request. Returns the path in the snapshot directory. `progress`
  // may be null.
  Result<std::string> fetch(std::string_view repo_id, std::string_view file_name,
                            const std::shared_ptr<DownloadProgress>& progress) const;

  // The same at any revision: a branch name, or a 40-hex commit (then nothing
  // is written to refs/).
  Result<CachedFile> fetch_at(std::string_view repo_id, std::string_view revision,
                              std::string_view file_name,
                              const std::shared_ptr<DownloadProgress>& progress) const;

 private:
  HubConfig config_;
};

// One-call form for a single file at "main": builds the client from the
// environment (its error wrapped in "failed to initialize Hugging Face client")
// and fetches. Errors of the fetch itself come back unwrapped.
Result<std::string> hf_fetch_file(std::string_view repo_id, std::string_view file_name,
                                  const std::shared_ptr<DownloadProgress>& progress);

}  // namespace velkor::hub
