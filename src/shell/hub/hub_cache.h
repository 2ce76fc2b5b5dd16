// The local hub cache layout and the checks that keep outside values from
// becoming unsafe path components.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velkor::hub {

// A model repository id split into owner and name. Refused: no "/" or more
// than one, empty parts, ".", "..", and anything holding a backslash or a
// control character.
struct RepoId {
  std::string owner;
  std::string name;
  std::string id() const { return owner + "/" + name; }
};
Result<RepoId> parse_repo_id(std::string_view repo_id);

// A file name inside a repository ("dir/file.json"): relative, no empty, "."
// or ".." parts, no backslash or control characters.
Status check_file_name(std::string_view file_name);
// A revision: a branch or tag name (same rule as a file name) or a commit.
Status check_revision(std::string_view revision);

// Lower-case hexadecimal of exactly `length` digits.
bool is_hex_of_length(std::string_view s, size_t length);
inline bool is_commit_hash(std::string_view s) { return is_hex_of_length(s, 40); }
// A blob id: a git object id (40 hex) or a SHA-256 (64 hex).
inline bool is_valid_etag(std::string_view s) {
  return is_hex_of_length(s, 40) || is_hex_of_length(s, 64);
}
// An ETag header value without its weak prefix and quotes.
std::string normalize_etag(std::string_view header_value);

// Paths of one repository in the cache.
class RepoCache {
 public:
  RepoCache(std::string cache_dir, const RepoId& repo);

  const std::string& repo_dir() const { return repo_dir_; }
  std::string blob_path(std::string_view etag) const;
  std::string incomplete_path(std::string_view etag) const;
  std::string pointer_path(std::string_view commit, std::string_view file_name) const;
  std::string snapshot_dir(std::string_view commit) const;
  std::string ref_path(std::string_view revision) const;
  std::string lock_path(std::string_view etag) const;

  // The commit a ref names, when the ref file holds one.
  std::optional<std::string> read_ref(std::string_view revision) const;
  // Writes the ref atomically: exactly the 40 hex digits, no line feed.
  Status write_ref(std::string_view revision, std::string_view commit) const;
  // The cached file of `commit`, when it exists (links followed, a regular file).
  std::optional<std::string> cached_pointer(std::string_view commit,
                                            std::string_view file_name) const;
  // snapshots/{commit}/{file} as a relative symlink to blobs/{etag}, replacing
  // whatever was there.
  Result<std::string> link_pointer(std::string_view commit, std::string_view file_name,
                                   std::string_view etag) const;

 private:
  std::string cache_dir_;
  std::string folder_;  // models--{owner}--{name}
  std::string repo_dir_;
};

// An exclusive advisory lock on a file (flock, as the Python client's lock
// files use); released when destroyed.
class FileLock {
 public:
  static Result<FileLock> acquire(const std::string& path);
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates `dir` and its parents.
Status make_dirs(const std::string& dir);

}  // namespace velkor::hub
