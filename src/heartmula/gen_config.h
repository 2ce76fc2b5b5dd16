// gen_config.json: the special token ids a HeartMuLa checkpoint generates with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velkor::heartmula {

struct HeartmulaGenConfig {
  int64_t text_bos_id = 0;   // put before the tag ids and the lyric ids
  int64_t text_eos_id = 0;   // put after them
  int64_t audio_eos_id = 0;  // a sampled code >= this ends the audio
  int64_t empty_id = 0;      // text slot of fed-back frames

  bool operator==(const HeartmulaGenConfig&) const = default;
};

// The object form (the four keys in any order, others skipped) or the array form
// [text_bos_id, text_eos_id, audio_eos_id, empty_id]. Errors are the JSON reader's.
Result<HeartmulaGenConfig> parse_heartmula_gen_config(std::string_view bytes);

// Reads and parses the file: "failed to read {path}" or "failed to parse {path}",
// the lower error as cause.
Result<HeartmulaGenConfig> load_heartmula_gen_config(const std::string& path);

}  // namespace velkor::heartmula
