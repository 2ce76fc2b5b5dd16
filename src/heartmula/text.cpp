/*
 * Cleans lyric and tag texts as strings and turns texts into token ids with the tokenizer's prefix
 * and suffix around them. The two stages are separate: the encoders take their text as it comes,
 * so cleaning it first is up to the caller. The overloads that take a path load the tokenizer and
 * then share the one encoder that works on a loaded tokenizer.
 */
#include "heartmula/text.h"

#include "common/unicode.h"
#include "tokenizer/load_error.h"

namespace velkor::heartmula {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test must come first: for an s shorter than p the subtraction would wrap around.
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

std::string prepare_lyrics(std::string_view text) {
  return unicode::to_lower_full(unicode::trim_white_space(text));
}

std::string normalize_tags(std::string_view text) {
  std::string s = prepare_lyrics(text);
  // A pass takes one space after each comma, so "a,  b" with two spaces becomes "a, b" and then
  // "a,b". The string gets shorter each time, so the loop ends.
  while (s.find(", ") != std::string::npos) {
    std::string next;
    next.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
      if (s[i] == ',' && i + 1 < s.size() && s[i + 1] == ' ') {
        next += ',';
        i += 2;
      } else {
        next += s[i++];
      }
    }
    s = std::move(next);
  }
  // The text is lower-cased by now, so "<TAG>" counts as present. An empty text becomes
  // "<tag></tag>".
  if (!starts_with(s, "<tag>")) s = "<tag>" + s;
  if (!ends_with(s, "</tag>")) s += "</tag>";
  return s;
}

Result<std::vector<int64_t>> encode_heartmula_text(const tokenizer::Tokenizer& tok, std::string_view text) {
  std::vector<int64_t> ids;
  for (uint32_t id : tok.prefix_ids()) ids.push_back(id);
  VELKOR_TRY(body, tok.encode(text));
  for (uint32_t id : body) ids.push_back(id);
  for (uint32_t id : tok.suffix_ids()) ids.push_back(id);
  return ids;
}

Result<std::vector<int64_t>> encode_heartmula_text(const std::string& tokenizer_path, std::string_view text) {
  auto tok = tokenizer::load_tokenizer_file(tokenizer_path);
  if (!tok) return fail(tokenizer::tokenizer_load_error(tokenizer_path, tok.error()));
  return encode_heartmula_text(*tok, text);
}

// The first text that fails ends the call, so no half-filled EncodedTexts is returned.
Result<EncodedTexts> encode_heartmula_texts(const std::string& tokenizer_path, std::string_view lyrics,
                                            std::string_view tags) {
  auto tok = tokenizer::load_tokenizer_file(tokenizer_path);
  if (!tok) return fail(tokenizer::tokenizer_load_error(tokenizer_path, tok.error()));
  VELKOR_TRY(l, encode_heartmula_text(*tok, lyrics));
  VELKOR_TRY(t, encode_heartmula_text(*tok, tags));
  return EncodedTexts{std::move(l), std::move(t)};
}

}  // namespace velkor::heartmula
