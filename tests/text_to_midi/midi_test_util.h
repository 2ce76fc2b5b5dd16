// Shared helpers of the MIDI tests: file bytes and the mido summary of a file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"

namespace velkor::midi::test {

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
  std::string s = velkor::testing::read_file(p.string());
  return {s.begin(), s.end()};
}

// The summary that midi_summary.py (mido) prints for `file`.
inline nlohmann::json mido_summary(const std::filesystem::path& file) {
  std::string command = std::string("/usr/bin/python3 ") + VELKOR_MIDI_TEST_DIR +
                        "/midi_summary.py '" + file.string() + "'";
  auto [out, status] = velkor::testing::run_shell(command);
  EXPECT_EQ(status, 0) << "mido could not read " << file << ": " << out;
  if (status != 0) return nlohmann::json::object();
  return nlohmann::json::parse(out);
}

// What every file of this writer must be, whatever its notes.
inline void expect_well_formed(const nlohmann::json& s) {
  EXPECT_EQ(s.value("type", -1), 0);
  EXPECT_EQ(s.value("ticks_per_beat", -1), 480);
  EXPECT_EQ(s.value("tracks", -1), 1);
  EXPECT_TRUE(s.value("end_of_track_last", false));
  EXPECT_EQ(s.value("unpaired", -1), 0);
  ASSERT_TRUE(s.contains("tempos"));
  EXPECT_EQ(s["tempos"].size(), 1u);
}

}  // namespace velkor::midi::test
