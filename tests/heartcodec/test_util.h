// Small helpers of the HeartCodec tests: the Python references, environment
// variables set for one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/process.h"

namespace velkor::heartcodec::testing {

inline std::string source_dir() { return VELKOR_TEST_SOURCE_DIR; }

// Runs /usr/bin/python3 on a script of this folder; false when it fails.
inline bool run_python(const std::string& script, const std::string& args) {
  std::string cmd = "/usr/bin/python3 '" + source_dir() + "/" + script + "' " + args;
  return std::system(cmd.c_str()) == 0;
}

// Sets (or, with nullopt, removes) an environment variable until the scope ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The whole chain of an error, one message per line, for substring checks.
inline std::string chain(const Error& e) {
  std::string s = e.message();
  for (const Error* c = e.cause(); c != nullptr; c = c->cause()) s += "\n" + c->message();
  return s;
}

}  // namespace velkor::heartcodec::testing
