/*
 * Collects a list of repository files through a fetcher and reduces the returned paths to the one
 * directory they share. The general loop receives a factory for the fetcher, so the same checks
 * run over any source; the Hugging Face entry point supplies one backed by a client. Control stops
 * at the first error, and the fetcher carries the revision from one call to the next.
 */
#include "shell/hub/snapshot.h"

#include <filesystem>
#include <optional>

#include "shell/hub/hub_client.h"

namespace velkor::hub {

namespace fs = std::filesystem;

Result<std::string> resolve_snapshot_with(
    std::string_view repo_id, const std::vector<std::string>& file_names,
    const std::function<Result<SnapshotFileFetcher>(std::string_view owner, std::string_view name)>&
        make_fetcher) {
  // Only a missing slash is refused here: "a/b/c" splits into "a" and "b/c".
  size_t slash = repo_id.find('/');
  if (slash == std::string_view::npos) return fail("invalid Hugging Face repo id: {}", repo_id);
  std::string_view owner = repo_id.substr(0, slash);
  std::string_view name = repo_id.substr(slash + 1);

  auto fetcher = make_fetcher(owner, name);
  if (!fetcher) {
    return fail(std::move(fetcher).error().context("failed to initialize Hugging Face client"));
  }

  std::optional<fs::path> snapshot_dir;
  for (const std::string& file : file_names) {
    auto progress = new_download_progress(file);
    auto path = (*fetcher)(file, progress);
    // Drops this loop's hold on the reporter before the result is examined, so it does not outlast
    // its file on the error path either.
    progress.reset();
    if (!path) {
      return fail(std::move(path).error().context(fmt::format("failed to fetch {}/{}", repo_id, file)));
    }
    fs::path p(*path);
    // "/" needs its own test because its parent_path() is "/" again, not empty.
    if (p.empty() || (p.has_root_path() && p.relative_path().empty())) {
      return fail("cached Hugging Face file {} has no parent directory", *path);
    }
    fs::path parent = p.parent_path();
    // The first file sets the directory. Later parents are compared by path elements, without
    // consulting the file system, so "/c/a" and "/c/a/sub" count as different.
    if (!snapshot_dir) {
      snapshot_dir = parent;
    } else if (parent.compare(*snapshot_dir) != 0) {
      return fail("required files for {}, resolved to multiple snapshot directories: {} and {}",
                  repo_id, snapshot_dir->string(), parent.string());
    }
  }
  if (!snapshot_dir) return fail("no files resolved for {}", repo_id);
  return snapshot_dir->string();
}

Result<std::string> resolve_hf_snapshot(std::string_view repo_id,
                                        const std::vector<std::string>& file_names) {
  return resolve_snapshot_with(
      repo_id, file_names,
      [repo = std::string(repo_id)](std::string_view, std::string_view) -> Result<SnapshotFileFetcher> {
        VELKOR_TRY(client, HubClient::from_env());
        // The first file's commit is kept for the rest of the snapshot.
        auto pinned = std::make_shared<std::string>("main");
        // std::function copies its callable; the shared pointer makes all copies see one revision.
        SnapshotFileFetcher fetch = [client = std::move(client), repo, pinned](
                                        std::string_view file,
                                        const std::shared_ptr<DownloadProgress>& progress)
            -> Result<std::string> {
          // A failed fetch returns before the assignment, leaving the revision as it was.
          VELKOR_TRY(cached, client.fetch_at(repo, *pinned, file, progress));
          *pinned = cached.commit;
          return cached.path;
        };
        return fetch;
      });
}

}  // namespace velkor::hub
