// The frames file: the hand-over between the HeartMuLa generator and the
// HeartCodec decoder. It holds the generated frames of audio codes and the texts
// they were generated from, pretty-printed JSON with a fixed key order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velkor::heartmula {

// One frame: the codes of codebooks 0 to 7 (the reader accepts any length).
using Frame = std::vector<int64_t>;

struct HeartmulaJsonOutput {
  std::string model;    // "heartmula"
  std::string runtime;  // "burn-token-generator"
  std::string tags;     // the normalised tag text
  std::string lyrics;   // the trimmed, lower-cased lyric text
  std::vector<Frame> frames;
  uint64_t frame_count = 0;
  uint32_t sample_rate_hz = 0;

  bool operator==(const HeartmulaJsonOutput&) const = default;
};

// The record `write_frames_json` writes for these texts and frames.
HeartmulaJsonOutput frames_json_record(std::string_view lyrics, std::string_view tags,
                                       std::span<const Frame> frames);

// The file's bytes: two-space indentation, one code per line, no final line feed.
std::string serialize_frames_json(const HeartmulaJsonOutput& record);

// Writes the record of these texts and frames to `path`. The file is written
// beside the target and renamed into place, so a failed write never leaves a
// truncated frames file under the final name. Failure: "failed to write {path}"
// with the I/O error as cause.
Status write_frames_json(const std::string& path, std::string_view lyrics, std::string_view tags,
                         std::span<const Frame> frames);

// Decodes a whole file: the object form (keys in any order, unknown keys skipped)
// or the array form (the seven values in field order). Errors are the JSON
// reader's, with line and column; the caller adds the file context.
Result<HeartmulaJsonOutput> parse_frames_json(std::string_view bytes);

}  // namespace velkor::heartmula
