// The Llama 3 byte-level BPE tokenizer over a rank file ("tokenizer.model": one
// line per base token, the Base64 of its bytes, a space, its rank), with the 256
// special tokens appended after the base ranks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace velkor::llama {

inline constexpr uint32_t LLAMA_BASE_VOCAB_SIZE = 128000;
inline constexpr uint32_t LLAMA_SPECIAL_TOKEN_COUNT = 256;
inline constexpr const char* LLAMA3_SPLIT_PATTERN =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// Standard, padded Base64.
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

// Decimal u32 with an optional leading "+".
Result<uint32_t> parse_rank(std::string_view text);

using RankMap = std::unordered_map<std::string, uint32_t>;

// Parses rank-file text. Lines end at "\n" (a "\r" before it is dropped); reading
// stops quietly at the first line that is not valid UTF-8. Errors are the Base64
// decoder's message, "Missing rank" or the integer parser's message.
Result<RankMap> parse_rank_lines(std::string_view content);
Result<RankMap> read_rank_file(const std::string& path);

// The special-token texts in id order (index i has id n_base + i).
std::vector<std::string> llama_special_token_names();

class LlamaTokenizer {
 public:
  // Reads the rank file and builds the tokenizer.
  static Result<LlamaTokenizer> from_rank_file(const std::string& path);
  // Ranks must be exactly 0 .. n - 1, one byte string each, so that ranks map back
  // to bytes and the special ids follow the base ranks without a gap.
  static Result<LlamaTokenizer> from_ranks(RankMap ranks);

  // Ids of `text`; with `allow_special` every special-token text in it becomes
  // its id. Fails with "Regex error while tokenizing: {}" when the splitter fails
  // (text that is not valid UTF-8, for one).
  Result<std::vector<uint32_t>> encode(std::string_view text, bool allow_special) const;

  // The bytes of one id (base token bytes or special text).
  std::optional<std::string> id_bytes(uint32_t id) const;

  uint32_t n_base() const;
  uint32_t bos_id = 0, eos_id = 0, eot_id = 0, eom_id = 0;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace velkor::llama
