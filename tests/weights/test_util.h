// Shared helpers of the weight tests: byte sources and the Python oracles.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "weights/byte_source.h"

namespace velkor::weights::testing {

using velkor::testing::TempDir;

inline std::shared_ptr<MemorySource> memory(std::vector<std::byte> bytes) {
  return std::make_shared<MemorySource>(std::move(bytes));
}

// Runs /usr/bin/python3 on a script file with arguments; returns its exit status.
inline int run_python(const std::string& script, const std::string& args) {
  return velkor::testing::run_shell("/usr/bin/python3 '" + script + "' " + args).status;
}

inline bool python_has(const std::string& module) {
  return velkor::testing::run_shell("/usr/bin/python3 -c 'import " + module + "' >/dev/null 2>&1").status == 0;
}

}  // namespace velkor::weights::testing
