/*
 * Turns repository ids, revisions, file names and ETags into paths of an on-disk cache, and reads
 * and writes the refs, links and lock files in it. The path methods only join strings, so the
 * check functions must have passed their input first. A lookup goes from a ref to a commit to a
 * snapshot entry, which is a symlink to a blob named by its ETag. Links are renamed into place, so
 * a reader sees the old one or the new one; FileLock serves callers that fill a blob.
 */
#include "shell/hub/hub_cache.h"

#include "common/output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <vector>

namespace velkor::hub {

namespace fs = std::filesystem;

namespace {

// The bytes are taken as unsigned so that UTF-8 bytes from 0x80 up pass; as signed values they
// would compare below 0x20 and be refused.
bool has_bad_bytes(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '\\') return true;
  }
  return false;
}

// Empty parts are kept: "a//b" gives "a", "" and "b". relative_parts_ok relies on this to notice
// leading, doubled and trailing slashes.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// A leading slash shows up as an empty first part and is refused. This matters because the "/"
// operator of fs::path drops its left side when the right side is absolute, which would lead out
// of the cache directory.
bool relative_parts_ok(std::string_view s) {
  if (s.empty() || has_bad_bytes(s)) return false;
  for (std::string_view part : split(s, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// The process id separates processes and the counter separates calls within one, so concurrent
// writers on one machine get different temporary names.
std::string unique_suffix() {
  static std::atomic<uint64_t> counter{0};
  return fmt::format(".tmp.{}.{}", ::getpid(), counter.fetch_add(1));
}

}  // namespace

Result<RepoId> parse_repo_id(std::string_view repo_id) {
  auto parts = split(repo_id, '/');
  if (parts.size() != 2 || !relative_parts_ok(repo_id)) {
    return fail("invalid repository id {:?}", repo_id);
  }
  return RepoId{std::string(parts[0]), std::string(parts[1])};
}

Status check_file_name(std::string_view file_name) {
  if (!relative_parts_ok(file_name)) return fail("invalid file name {:?}", file_name);
  return ok();
}

Status check_revision(std::string_view revision) {
  if (!relative_parts_ok(revision)) return fail("invalid revision {:?}", revision);
  return ok();
}

// Upper-case digits are refused, so a hash has one spelling and therefore one file name.
bool is_hex_of_length(std::string_view s, size_t length) {
  if (s.size() != length) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string normalize_etag(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // The weak prefix has to go before the quotes are looked at: W/"abc" starts with W, so the pair
  // of quotes would not be found. The result is abc, still unchecked.
  if (v.substr(0, 2) == "W/") v.remove_prefix(2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

RepoCache::RepoCache(std::string cache_dir, const RepoId& repo)
    : cache_dir_(std::move(cache_dir)),
      folder_("models--" + repo.owner + "--" + repo.name),
      repo_dir_((fs::path(cache_dir_) / folder_).string()) {}

std::string RepoCache::blob_path(std::string_view etag) const {
  return (fs::path(repo_dir_) / "blobs" / std::string(etag)).string();
}

std::string RepoCache::incomplete_path(std::string_view etag) const {
  return blob_path(etag) + ".incomplete";
}

std::string RepoCache::snapshot_dir(std::string_view commit) const {
  return (fs::path(repo_dir_) / "snapshots" / std::string(commit)).string();
}

std::string RepoCache::pointer_path(std::string_view commit, std::string_view file_name) const {
  return (fs::path(snapshot_dir(commit)) / std::string(file_name)).string();
}

std::string RepoCache::ref_path(std::string_view revision) const {
  return (fs::path(repo_dir_) / "refs" / std::string(revision)).string();
}

std::string RepoCache::lock_path(std::string_view etag) const {
  return (fs::path(cache_dir_) / ".locks" / folder_ / (std::string(etag) + ".lock")).string();
}

// Every failure, from a missing file to content that is no commit hash, gives nullopt, so the
// caller just treats the revision as not cached.
std::optional<std::string> RepoCache::read_ref(std::string_view revision) const {
  std::string path = ref_path(revision);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view v(buf, static_cast<size_t>(n));
  // Other writers may end the line; a ref is the hash either way.
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.remove_suffix(1);
  if (!is_commit_hash(v)) return std::nullopt;
  return std::string(v);
}

Status RepoCache::write_ref(std::string_view revision, std::string_view commit) const {
  if (!is_commit_hash(commit)) return fail("invalid commit {:?}", commit);
  std::string path = ref_path(revision);
  VELKOR_CHECK(make_dirs(fs::path(path).parent_path().string()));
  auto written = replace_file(path, commit, {.new_file_mode = 0644, .follow_symlinks = false});
  if (!written) return fail(std::move(written).error().context(fmt::format("failed to write {}", path)));
  return ok();
}

std::optional<std::string> RepoCache::cached_pointer(std::string_view commit,
                                                     std::string_view file_name) const {
  std::string path = pointer_path(commit, file_name);
  struct stat st;
  // stat follows the symlink, so a link whose blob is gone counts as not cached.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

Result<std::string> RepoCache::link_pointer(std::string_view commit, std::string_view file_name,
                                            std::string_view etag) const {
  std::string pointer = pointer_path(commit, file_name);
  fs::path parent = fs::path(pointer).parent_path();
  VELKOR_CHECK(make_dirs(parent.string()));
  std::error_code ec;
  // For dir/file.json the parent is snapshots/{commit}/dir, which gives ../../../blobs/{etag}.
  // Being relative, the link survives moving the whole cache.
  fs::path target = fs::path(blob_path(etag)).lexically_relative(parent);
  if (target.empty()) return fail("cannot link {} to its blob", pointer);
  // symlink fails when the name exists, so the link is made under a temporary name in the same
  // directory and renamed over the old entry.
  std::string tmp = pointer + unique_suffix();
  if (::symlink(target.c_str(), tmp.c_str()) != 0) {
    return fail(io_error_from_errno(errno).context(fmt::format("failed to create symlink {}", tmp)));
  }
  if (::rename(tmp.c_str(), pointer.c_str()) != 0) {
    // errno is saved first because unlink may overwrite it.
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(io_error_from_errno(err).context(fmt::format("failed to rename {} to {}", tmp, pointer)));
  }
  return pointer;
}

// Blocks until the lock is free. The lock file stays on disk after release: if it were removed,
// one process could hold the old inode while another locks a new file of the same name.
Result<FileLock> FileLock::acquire(const std::string& path) {
  VELKOR_CHECK(make_dirs(fs::path(path).parent_path().string()));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(io_error_from_errno(errno).context(fmt::format("failed to open lock file {}", path)));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return fail(io_error_from_errno(err).context(fmt::format("failed to lock {}", path)));
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

Status make_dirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("failed to create directory {}", dir)));
  return ok();
}

}  // namespace velkor::hub
