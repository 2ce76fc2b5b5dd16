// Model snapshots: a repository's files brought into the local hub cache, and the
// one snapshot directory that holds them all.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "shell/hub/download_progress.h"

namespace velkor::hub {

// Fetches every file of `file_names` (revision "main", in order, one after the
// other, each with its own DownloadProgress) and returns the snapshot directory
// that holds them. The commit of the first file is kept for the rest, so a
// repository that moves in between still gives one directory.
// Errors: "invalid Hugging Face repo id: {}", "failed to initialize Hugging Face
// client", "failed to fetch {}/{}", "cached Hugging Face file {} has no parent
// directory", "required files for {}, resolved to multiple snapshot directories:
// {} and {}", "no files resolved for {}".
Result<std::string> resolve_hf_snapshot(std::string_view repo_id,
                                        const std::vector<std::string>& file_names);

// The steps above over any fetcher: one that takes a file name and its reporter and
// returns the cached path. `make_fetcher` stands for building the client.
using SnapshotFileFetcher = std::function<Result<std::string>(
    std::string_view file_name, const std::shared_ptr<DownloadProgress>& progress)>;
Result<std::string> resolve_snapshot_with(
    std::string_view repo_id, const std::vector<std::string>& file_names,
    const std::function<Result<SnapshotFileFetcher>(std::string_view owner, std::string_view name)>&
        make_fetcher);

}  // namespace velkor::hub
