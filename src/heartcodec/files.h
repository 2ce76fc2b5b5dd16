// Paths and file helpers shared by the decode stages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velkor::heartcodec {

// The path as messages show it (invalid UTF-8 as U+FFFD).
std::string display_path(std::string_view path);

// `dir` joined with `name` ("" gives `name`; no doubled separator).
std::string join_path(std::string_view dir, std::string_view name);

// The system's temporary directory: TMPDIR when set and not empty, else /tmp.
std::string temp_directory();

// The file name without its last extension ("a.b.wav" -> "a.b", ".cfg" -> ".cfg");
// nullopt when the path names no file ("", "/", "x/..").
std::optional<std::string> file_stem(std::string_view path);

// The path with the extension of its file name replaced (or added when it has
// none): ("out/song.wav", "x") -> "out/song.x", ("song", "x") -> "song.x". A path
// that names no file is returned unchanged.
std::string with_extension(std::string_view path, std::string_view extension);

// The stage-plan file of a full decode: beside the output,
// "{stem}.heartcodec-stage-plan.bin".
std::string stage_plan_path_for(std::string_view output_wav);

}  // namespace velkor::heartcodec
