// Tag and lyric texts to token ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tokenizer/tokenizer.h"

namespace velkor::heartmula {

// White_Space trimmed, fully lower-cased, every ", " collapsed to "," (repeatedly,
// so runs of spaces after a comma go), then "<tag>" and "</tag>" put around it
// unless the text already begins / ends with them.
std::string normalize_tags(std::string_view text);

// The lyric text: White_Space trimmed and fully lower-cased, nothing more.
std::string prepare_lyrics(std::string_view text);

// The prefix ids of the file's single-sequence template, the ids of `text`
// (no special tokens added) and the suffix ids.
Result<std::vector<int64_t>> encode_heartmula_text(const tokenizer::Tokenizer& tok, std::string_view text);

// The same after loading the tokenizer from `tokenizer_path`; a file that cannot be
// loaded gives `tokenizer_load_error`.
Result<std::vector<int64_t>> encode_heartmula_text(const std::string& tokenizer_path, std::string_view text);

struct EncodedTexts {
  std::vector<int64_t> lyrics_tokens;
  std::vector<int64_t> tags_tokens;
};
// Both texts with one load of the tokenizer (lyrics first).
Result<EncodedTexts> encode_heartmula_texts(const std::string& tokenizer_path, std::string_view lyrics,
                                            std::string_view tags);

}  // namespace velkor::heartmula
