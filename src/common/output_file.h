// The one way this system replaces a file with new contents.
//
// The bytes go to a temporary file beside the real target (symbolic links
// followed to the file they name), which is synced and renamed over the target
// only once it is complete: a full disk or a killed process never leaves a
// fragment where a good file was. The temporary file is created exclusively
// (a fresh name when one is taken), with the mode of the file it replaces from
// the start, and removed on every road that does not end in the rename.
//
// Written in place instead: devices, pipes and sockets (renaming would replace
// the node), and a writable file in a directory the user cannot write.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velkor {

struct OutputFileOptions {
  // Mode of a file that did not exist, before the process's file-creation mask.
  mode_t new_file_mode = 0666;
  // A writable file in an unwritable directory, a device or a pipe may be
  // written in place. Off: such a file is refused, and a device or pipe at the
  // path is replaced like a file (caches better skipped than left half-written,
  // files at fixed names in shared directories, where a planted pipe would block).
  bool allow_in_place = true;
  // Off: the new file gets new_file_mode even when it replaces one, so a private
  // file never takes a wider mode from a file planted under its name.
  bool keep_mode = true;
  // Off: a symbolic link at the path is itself replaced by the new file, for a
  // cache's own file that may be a link into storage shared with others.
  bool follow_symlinks = true;
};

class OutputFile {
 public:
  // Prepares the replacement of `path`. Errors: a failure to inspect the path
  // other than "no such file" (a symbolic link loop, a permission) names the
  // path; a directory, a file the user may not write and a failure to create
  // the file come back as the system's error. `os_error`, when given, receives
  // the errno of the failure (0 on success).
  static Result<OutputFile> create(const std::string& path, const OutputFileOptions& options = {},
                                   int* os_error = nullptr);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Removes the temporary file unless committed.
  ~OutputFile();

  // Appends bytes; errors are the system's.
  Status write(const void* data, size_t size);
  Status write(std::span<const uint8_t> bytes) { return write(bytes.data(), bytes.size()); }
  Status write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }

  // Syncs, closes and renames into place. After a failure the target is as it was
  // (written-in-place files aside) and no temporary file is left.
  Status commit();

  // The file that is being written: the temporary file, or the target itself
  // when written in place.
  const std::string& writing_path() const { return writing_; }
  // The file that ends up holding the bytes (links resolved).
  const std::string& target_path() const { return target_; }
  bool in_place() const { return in_place_; }

 private:
  OutputFile() = default;
  void discard();

  int fd_ = -1;
  std::string target_;
  std::string writing_;
  bool in_place_ = false;
  bool regular_ = true;
  uint64_t written_ = 0;
};

// The whole contents at once.
Status replace_file(const std::string& path, std::string_view contents,
                    const OutputFileOptions& options = {});

// Through symbolic links to the path they finally name, whether or not that
// exists ("a -> b -> c" gives c, relative targets taken from their link's
// directory). Fails with ELOOP after 40 links.
Result<std::string> resolve_symlinks(const std::string& path);

}  // namespace velkor
