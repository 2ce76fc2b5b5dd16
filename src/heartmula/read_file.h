// Reading a small file whole.
#pragma once

#include <string>

#include "common/error.h"

namespace velkor::heartmula {

// The file's bytes, or the system's I/O error ("No such file or directory (os error 2)").
// Files above `limit` bytes are refused before anything is allocated for them.
Result<std::string> read_whole_file(const std::string& path, uint64_t limit = uint64_t{1} << 30);

}  // namespace velkor::heartmula
