// Reading a file whole into memory.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "common/error.h"

namespace velkor {

// The file's bytes. Errors are the system's I/O error with no context ("No such
// file or directory (os error 2)"), for the caller to name the file. A file above
// `limit` bytes is refused before anything is allocated for it, and a pipe that
// keeps going past it is cut off with an error.
Result<std::string> read_whole_file(const std::string& path,
                                    uint64_t limit = std::numeric_limits<uint64_t>::max());

}  // namespace velkor
