// Writes the planner's three files of an ACE-Step model set (configuration, bf16
// weights, tokenizer) at the public Qwen3 shapes. Weights are zeros written as file
// holes (each tensor its own range, so a decode step reads as many distinct bytes
// as with real weights), so even the 4B planner costs no disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "acestep/config.h"
#include "common/error.h"
#include "shell/request.h"

namespace velkor::acestep::fixtures {

// Audio-code tokens follow the Qwen3 vocabulary: code c at id 151669 + c.
inline constexpr uint64_t kFirstCodeId = 151669;
inline constexpr uint64_t kCodeCount = 64000;

// A Qwen3 tokenizer.json text with "<|audio_code_N|>" for N < count added at ids
// kFirstCodeId + N, as the planner tokenizers carry them; nullopt when the text is
// not a tokenizer.json.
std::optional<std::string> with_audio_code_tokens(const std::string& tokenizer_json, uint64_t count);

// 0.6B: width 1024, 28 layers, 16 query / 8 key-value heads of 128, MLP 3072;
// 1.7B: width 2048, MLP 6144; 4B: width 2560, 36 layers, 32 query heads, MLP 9728.
Qwen3Config planner_config(shell::AceStepLmSize size);

// Writes the variant's planner files into `dir`; with `qwen3_tokenizer` (a Qwen3
// tokenizer.json) also the planner tokenizer with the audio-code tokens added.
Status write_planner_files(const std::string& dir, shell::AceStepLmSize size, bool sft,
                           const std::optional<std::string>& qwen3_tokenizer);

// The text encoder's files (qwen3-encoder.bpk, qwen3_config.json) at the 0.6B
// shapes with the Qwen3 vocabulary of 151669, and with `qwen3_tokenizer` a copy
// of it as tokenizer.json.
Status write_text_encoder_files(const std::string& dir, const std::optional<std::string>& qwen3_tokenizer);

}  // namespace velkor::acestep::fixtures
