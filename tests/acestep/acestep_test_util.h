// Shared pieces of the ACE-Step tests: the PyTorch reference script, tiny Qwen3
// model sets, raw f32 files and error chains as text.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "support/process.h"

namespace velkor::acestep::testing {

inline std::string source_root() { return VELKOR_SOURCE_ROOT; }

inline std::string reference_script() { return source_root() + "/tests/acestep/qwen3_reference.py"; }

// Runs the reference script with arguments (already quoted where needed).
inline bool run_reference(const std::string& args) {
  std::string cmd = "/usr/bin/python3 '" + reference_script() + "' " + args;
  return std::system(cmd.c_str()) == 0;
}

inline std::string quote(const std::string& s) { return "'" + s + "'"; }

// A tiny Qwen3 set (config.json + weights.bpk) written by the reference script.
inline std::string make_qwen3_set(const nlohmann::json& config, int seed, const std::string& dtype) {
  std::string dir = velkor::testing::make_temp_dir();
  bool ok = run_reference("model " + quote(dir) + " " + quote(config.dump()) + " " + std::to_string(seed) + " " + dtype);
  EXPECT_TRUE(ok) << "reference script failed to write the model";
  return dir;
}

using velkor::testing::read_f32_file;

inline double rms(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return v.empty() ? 0.0 : std::sqrt(s / double(v.size()));
}

// Largest absolute difference over the reference's RMS (infinite on a size mismatch).
inline double relative_max_error(const std::vector<float>& got, const std::vector<float>& want) {
  if (got.size() != want.size()) return INFINITY;
  double m = 0;
  for (size_t i = 0; i < got.size(); ++i) m = std::max(m, std::abs(double(got[i]) - want[i]));
  return m / std::max(rms(want), 1e-30);
}

// "message | cause | cause ..." for comparing whole chains.
inline std::string chain(const Error& e) {
  std::string s = e.message();
  for (const auto& c : e.cause_messages()) s += " | " + c;
  return s;
}

}  // namespace velkor::acestep::testing
