#include "shell/hub/hub_client.h"

namespace velkor::hub {

Result<HubConfig> hub_config_from_env() { return fail("hub client not implemented yet"); }

Result<HubConfig> hub_config_from(
    const std::function<std::optional<std::string>(const char*)>& getenv) {
  return fail("hub client not implemented yet");
}

HubClient::HubClient(HubConfig config) : config_(std::move(config)) {}

Result<HubClient> HubClient::from_env() {
  VELKOR_TRY(config, hub_config_from_env());
  return HubClient(std::move(config));
}

Result<std::string> HubClient::fetch(std::string_view repo_id, std::string_view file_name,
                                     const std::shared_ptr<DownloadProgress>& progress) const {
  VELKOR_TRY(file, fetch_at(repo_id, "main", file_name, progress));
  return file.path;
}

Result<CachedFile> HubClient::fetch_at(std::string_view, std::string_view, std::string_view,
                                       const std::shared_ptr<DownloadProgress>&) const {
  return fail("hub client not implemented yet");
}

Result<std::string> hf_fetch_file(std::string_view repo_id, std::string_view file_name,
                                  const std::shared_ptr<DownloadProgress>& progress) {
  auto client = HubClient::from_env();
  if (!client) return fail(std::move(client).error().context("failed to initialize Hugging Face client"));
  return client->fetch(repo_id, file_name, progress);
}

}  // namespace velkor::hub
