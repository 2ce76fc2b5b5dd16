// Shared helpers of the MIDI tests: a scratch directory and the mido summary of a file.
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

namespace velkor::midi::test {

inline std::filesystem::path scratch_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("velkor-midi-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string run_capture(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  *status = ::pclose(pipe);
  return out;
}

// The summary that midi_summary.py (mido) prints for `file`.
inline nlohmann::json mido_summary(const std::filesystem::path& file) {
  std::string command = std::string("/usr/bin/python3 ") + VELKOR_MIDI_TEST_DIR +
                        "/midi_summary.py '" + file.string() + "'";
  int status = 0;
  std::string out = run_capture(command, &status);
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
