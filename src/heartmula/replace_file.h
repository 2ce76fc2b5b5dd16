// Replacing a file so that readers see the old contents or the complete new ones.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace velkor::heartmula {

// Writes `bytes` to `path`: into a fresh temporary file beside the real target
// (symbolic links resolved), created exclusively with the final mode, synced and
// renamed over the target. Devices and pipes are written in place, and so is a
// writable file whose directory does not let us create the temporary file. On
// failure the temporary file is removed and the old file stays as it was.
Status replace_file(const std::string& path, std::string_view bytes);

}  // namespace velkor::heartmula
