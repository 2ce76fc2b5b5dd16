// The tiny HeartMuLa checkpoint of the PyTorch reference and its configuration.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "heartmula/model.h"
#include "support/process.h"

namespace velkor::heartmula::testing {

inline HeartmulaConfig tiny_config() {
  HeartmulaConfig c;
  c.hidden = 64;
  c.muq_width = 8;
  c.backbone = {2, 4, 2, 96};
  c.decoder = {2, 2, 1, 80};
  return c;
}
inline constexpr uint64_t kTinyTextVocab = 50;
inline constexpr uint64_t kTinyAudioVocab = 40;

inline std::string reference_script() { return VELKOR_TEST_SOURCE_DIR "/heartmula_reference.py"; }

// Output of the command, or a test failure.
inline std::string run_capture(const std::string& cmd) {
  velkor::testing::ShellResult r = velkor::testing::run_shell(cmd);
  EXPECT_EQ(r.status, 0) << cmd;
  return r.out;
}

// A directory holding the reference's heartmula.bpk made with `make_args`.
inline std::string make_tiny_checkpoint(const std::string& make_args = "") {
  std::string dir = velkor::testing::make_temp_dir();
  run_capture("/usr/bin/python3 '" + reference_script() + "' make '" + dir + "' " + make_args);
  return dir;
}

inline nlohmann::json run_reference(const std::string& dir, const std::string& args) {
  std::string out = run_capture("/usr/bin/python3 '" + reference_script() + "' run '" + dir + "' " + args);
  return nlohmann::json::parse(out);
}

}  // namespace velkor::heartmula::testing
