// Hand-written tokenizer files for the Unigram and WordPiece models, the BPE options,
// the decoders and the post-processors, checked against the reference.
#include <gtest/gtest.h>

#include <cstdlib>

#include "oracle.h"
#include "tokenizer/tokenizer.h"

namespace velkor::tokenizer {
namespace {

using namespace testing;

// Several words overlap on purpose or can be built from others: hell and hello, jump and jumps,
// wor and ld for world, un, aff and able for unaffable. A model therefore has more than one way to
// split them.
const char* const kWords[] = {"the", "quick", "brown", "fox", "jump", "jumps", "over", "lazy", "dog", "hello",
                              "world", "hell", "wor", "ld", "un", "aff", "able", "ing", "er", "ed",
                              "music", "song", "rock", "pop", "jazz", "la", "oh", "you", "re", "s"};

// Gives 42 characters: 26 letters, 10 digits and 6 punctuation marks. The file builders turn them
// into one-character pieces, so plain lowercase text can be covered even where no word fits.
std::string ascii_chars() {
  std::string s;
  for (char c = 'a'; c <= 'z'; ++c) s.push_back(c);
  for (char c = '0'; c <= '9'; ++c) s.push_back(c);
  s += ".,!?'-";
  return s;
}

// A piece's id is its position in the array. The first three entries must stay in this order,
// because unk_id, the added tokens and the template in kFiles refer to them as 0, 1 and 2.
json unigram_file(bool byte_fallback, bool with_unk) {
  json vocab = json::array();
  vocab.push_back({"<unk>", 0.0});
  vocab.push_back({"<s>", 0.0});
  vocab.push_back({"</s>", 0.0});
  vocab.push_back({"\u2581", -2.0});
  // Scores fall by 0.25 per word, and the form without the word-start mark is 1.5 lower. So "▁the"
  // gets -3.0 and "the" -4.5, then "▁quick" -3.25 and "quick" -4.75.
  double score = -3.0;
  for (const char* w : kWords) {
    vocab.push_back({std::string("\u2581") + w, score});
    vocab.push_back({w, score - 1.5});
    score -= 0.25;
  }
  // The one-letter word "s" is already present with its word score, so this adds a second entry
  // for it with -9.0.
  for (char c : ascii_chars()) vocab.push_back({std::string(1, c), -9.0});
  vocab.push_back({"é", -8.0});
  vocab.push_back({"\u2581", -2.5});  // a duplicate piece
  // There is one piece per byte value, such as <0x41> for 65. Their score of -12.0 is below that
  // of every other piece; the lowest word form has -11.75.
  if (byte_fallback)
    for (int b = 0; b < 256; ++b) vocab.push_back({fmt::format("<0x{:02X}>", b), -12.0});
  json model = {{"type", "Unigram"}, {"vocab", vocab}, {"byte_fallback", byte_fallback}};
  model["unk_id"] = with_unk ? json(0) : json(nullptr);
  json f = {{"version", "1.0"}, {"truncation", nullptr}, {"padding", nullptr}};
  f["added_tokens"] = json::array({
      {{"id", 0}, {"content", "<unk>"}, {"single_word", false}, {"lstrip", false}, {"rstrip", false}, {"normalized", false}, {"special", true}},
      {{"id", 1}, {"content", "<s>"}, {"single_word", false}, {"lstrip", false}, {"rstrip", false}, {"normalized", false}, {"special", true}},
      {{"id", 2}, {"content", "</s>"}, {"single_word", false}, {"lstrip", false}, {"rstrip", false}, {"normalized", false}, {"special", true}},
  });
  f["model"] = model;
  return f;
}

// Ids are handed out in order of insertion: the five special tokens take 0 to 4, then each
// character takes two, so a is 5, ##a is 6 and b is 7. The post-processor and padding settings
// rely on the first five.
json wordpiece_file() {
  json vocab = json::object();
  uint32_t id = 0;
  for (const char* t : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"}) vocab[t] = id++;
  for (char c : ascii_chars()) {
    vocab[std::string(1, c)] = id++;
    vocab["##" + std::string(1, c)] = id++;
  }
  for (const char* w : kWords) {
    // The word "s" is already there as a character. Without the check it would get a new id and
    // its old one would be left without a token.
    if (!vocab.contains(w)) vocab[w] = id++;
    if (!vocab.contains(std::string("##") + w)) vocab[std::string("##") + w] = id++;
  }
  for (const char* t : {"你", "好", "世", "界", "é", "##é", "ü", "##ü"}) vocab[t] = id++;
  json f = {{"version", "1.0"}, {"truncation", nullptr}, {"padding", nullptr}};
  f["added_tokens"] = json::array();
  // Counts along the same list as above, so each added token gets the id it has in the vocabulary.
  uint32_t k = 0;
  for (const char* t : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"})
    f["added_tokens"].push_back({{"id", k++}, {"content", t}, {"single_word", false}, {"lstrip", false},
                                 {"rstrip", false}, {"normalized", false}, {"special", true}});
  f["normalizer"] = {{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", true},
                     {"strip_accents", nullptr}, {"lowercase", true}};
  f["pre_tokenizer"] = {{"type", "BertPreTokenizer"}};
  f["post_processor"] = {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}};
  f["decoder"] = {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}};
  // With a limit of 12 characters, the 40-letter word in small_texts() is too long and becomes
  // [UNK] as a whole. The wordpiece_plain file raises the limit to 100, so there the same word is
  // split.
  f["model"] = {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"continuing_subword_prefix", "##"},
                {"max_input_chars_per_word", 12}, {"vocab", vocab}};
  return f;
}

// A character-level BPE with a subword prefix or an end-of-word suffix.
json bpe_file(const json& prefix, const json& suffix, bool byte_fallback, const json& unk, bool fuse_unk,
              bool ignore_merges, bool string_merges) {
  // Null and "" build the same vocabulary here, but the model below receives the value as it was
  // passed, so files can tell an absent option from an empty one.
  const std::string pre = prefix.is_string() ? prefix.get<std::string>() : "";
  const std::string suf = suffix.is_string() ? suffix.get<std::string>() : "";
  json vocab = json::object();
  uint32_t id = 0;
  // Keeps the first id of a token that comes up again. With no prefix and no suffix the four forms
  // of a character are the same text and share one id; with "##" alone, a is 1, ##a is 2 and b is
  // 3.
  auto add = [&](const std::string& t) {
    if (!vocab.contains(t)) vocab[t] = id++;
  };
  add("<unk>");
  for (char c : ascii_chars()) {
    std::string s(1, c);
    add(s);
    add(pre + s);
    add(s + suf);
    add(pre + s + suf);
  }
  // These are the UTF-8 bytes of é (C3 A9), € (E2 82 AC) and 😀 (F0 9F 98 80). Other characters are
  // covered only partly or not at all: ü needs BC, which has no token, so the fallback cannot
  // spell it.
  if (byte_fallback)
    for (int b : {0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}) add(fmt::format("<0x{:02X}>", b));
  json merges = json::array();
  // Merge each word left to right: ((a b) c) ...
  for (const char* w : kWords) {
    // With the prefix "##" and the suffix "</w>", "the" starts from t. It merges with ##h to give
    // th, then th merges with ##e to give the, and with ##e</w> to give the</w>.
    std::string word = w;
    std::string left(1, word[0]);
    for (size_t i = 1; i < word.size(); ++i) {
      std::string right = pre + std::string(1, word[i]);
      bool last = i + 1 == word.size();
      std::vector<std::string> rights = {right};
      // Only the last character can carry the suffix, so it gets a second merge. When the suffix
      // is empty, both entries are equal and the same merge is listed twice.
      if (last) rights.push_back(right + suf);
      for (const std::string& r : rights) {
        // The right part loses its prefix when it is joined: t and ##h make th, not t##h. The
        // result must be in the vocabulary, or the file would be refused on loading.
        std::string merged = left + r.substr(pre.size());
        add(merged);
        // The file format allows a merge as "a b" or as ["a","b"]; the flag picks one so that both
        // are tested.
        if (string_merges)
          merges.push_back(left + " " + r);
        else
          merges.push_back({left, r});
      }
      // The left part grows without the suffix, because a token that ends a word takes part in no
      // further merge.
      left += word[i];
    }
    add(std::string(w) + suf);
  }
  json f = {{"version", "1.0"}, {"truncation", nullptr}, {"padding", nullptr}};
  f["added_tokens"] = json::array({{{"id", 0}, {"content", "<unk>"}, {"single_word", false}, {"lstrip", false},
                                    {"rstrip", false}, {"normalized", false}, {"special", true}}});
  f["pre_tokenizer"] = {{"type", "Whitespace"}};
  f["model"] = {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", unk}, {"continuing_subword_prefix", prefix},
                {"end_of_word_suffix", suffix}, {"fuse_unk", fuse_unk}, {"byte_fallback", byte_fallback},
                {"ignore_merges", ignore_merges}, {"vocab", vocab}, {"merges", merges}};
  return f;
}

// These are the first and last of the 20000 added tokens, two that share the start <|m_7, a
// broken-off one, and <|m_20000|>, one past the end, which must be read as plain text.
const char* const kMusicTexts[] = {"<|m_0|><|m_19999|>", "la <|m_7|> la<|m_77|>la", "<|m_", "<|m_20000|>"};

// Every file gets all of the texts, including those written for another one. A marker such as
// [CLS] or <|m_7|> is then ordinary text wherever it is not an added token.
std::vector<std::string> small_texts() {
  std::vector<std::string> t = corpus();
  for (const char* s : {"the quick brown fox jumps over the lazy dog", "hello world hellO WORLD", "unaffable unable",
                        "jumping jumped jumper", "qqq zzz xyz", "é ü ñ ç", "€ 😀 €€ 😀😀 x€y", "caf\xC3\xA9 na\xC3\xAFve",
                        "<s>hello</s>", "hello<s>world", "  <unk>  ", "rock, pop, jazz! la la la... oh?",
                        "averyveryverylongwordthatexceedsthelimit short", "你好世界 hello 世界",
                        "[CLS] hello [SEP] [MASK] [UNK]", "don't you're i'm it's we've they're", "a ‑ b — c",
                        "▁already▁marked ▁ x", "  leading", "trailing  ", "a\u00A0b", "x\u3000y"})
    t.emplace_back(s);
  for (const char* s : kMusicTexts) t.emplace_back(s);
  return t;
}

struct SmallFile {
  const char* name;
  // A plain function pointer is enough because the lambdas below capture nothing. The file is
  // built only when its test runs, so the large ones cost nothing at start-up.
  json (*make)();
};

// GoogleTest finds this overload through the argument's namespace and prints the name where it
// would otherwise dump the raw bytes of the struct.
void PrintTo(const SmallFile& f, std::ostream* os) { *os << f.name; }

const SmallFile kFiles[] = {
    {"unigram_metaspace_fallback",
     [] {
       json f = unigram_file(true, true);
       f["normalizer"] = {{"type", "NFKC"}};
       f["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "first"}, {"split", false}};
       // The order matters: marks become spaces, byte pieces become characters, and Fuse joins
       // everything into one string. Only then does Strip take away a leading space, so it acts
       // once on the whole text and not on each token.
       f["decoder"] = {{"type", "Sequence"},
                       {"decoders",
                        {{{"type", "Replace"}, {"pattern", {{"String", "\u2581"}}}, {"content", " "}},
                         {{"type", "ByteFallback"}},
                         {{"type", "Fuse"}},
                         {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}}}};
       // A single text is framed as <s>, text, </s>. The ids 1 and 2 are the positions that
       // unigram_file() gave to these tokens.
       f["post_processor"] = {{"type", "TemplateProcessing"},
                              {"single", {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}},
                                          {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                          {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}}},
                              {"pair", {{{"Sequence", {{"id", "A"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "B"}, {"type_id", 1}}}}}},
                              {"special_tokens",
                               {{"<s>", {{"id", "<s>"}, {"ids", {1}}, {"tokens", {"<s>"}}}},
                                {"</s>", {{"id", "</s>"}, {"ids", {2}}, {"tokens", {"</s>"}}}}}}};
       return f;
     }},
    {"unigram_fused_unk",
     [] {
       json f = unigram_file(false, true);
       f["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}, {"split", true}};
       f["decoder"] = {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}, {"split", true}};
       return f;
     }},
    {"unigram_whitespace_never",
     [] {
       json f = unigram_file(false, true);
       // The normalizer does the work of a pre-tokenizer here: "Hello world" becomes
       // "▁hello▁world" and reaches the model in one piece.
       f["normalizer"] = {{"type", "Sequence"}, {"normalizers", {{{"type", "Lowercase"}}, {{"type", "Prepend"}, {"prepend", "\u2581"}}, {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\u2581"}}}}};
       f["decoder"] = {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "never"}, {"split", true}};
       return f;
     }},
    {"wordpiece_bert", wordpiece_file},
    {"wordpiece_plain",
     [] {
       json f = wordpiece_file();
       f["normalizer"] = {{"type", "BertNormalizer"}, {"clean_text", false}, {"handle_chinese_chars", false},
                          {"strip_accents", true}, {"lowercase", false}};
       f["pre_tokenizer"] = {{"type", "Sequence"}, {"pretokenizers", {{{"type", "WhitespaceSplit"}}, {{"type", "Punctuation"}}}}};
       f["decoder"] = {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", false}};
       f["post_processor"] = {{"type", "RobertaProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}},
                              {"trim_offsets", true}, {"add_prefix_space", false}};
       f["model"]["max_input_chars_per_word"] = 100;
       return f;
     }},
    {"bpe_prefix_fallback_fused",
     [] {
       json f = bpe_file("##", nullptr, true, "<unk>", true, false, true);
       f["decoder"] = {{"type", "Sequence"}, {"decoders", {{{"type", "ByteFallback"}}, {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}}}};
       // The id 1 is that of "a", the second token bpe_file() adds after <unk>. Ordinary tokens
       // serve as the frame, since this file has no special ones for it.
       f["post_processor"] = {{"type", "Sequence"},
                              {"processors", {{{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}},
                                              {{"type", "RobertaProcessing"}, {"sep", {"<unk>", 0}}, {"cls", {"a", 1}}}}}};
       return f;
     }},
    {"bpe_suffix_unfused",
     [] {
       json f = bpe_file(nullptr, "</w>", false, "<unk>", false, false, false);
       // The suffix of each word becomes a space, so hello</w> and world</w> give "hello world "
       // with one space too many. The last Replace removes it, and it must come after Fuse so that
       // $ means the end of the whole text.
       f["decoder"] = {{"type", "Sequence"}, {"decoders", {{{"type", "Replace"}, {"pattern", {{"String", "</w>"}}}, {"content", " "}}, {{"type", "Fuse"}}, {{"type", "Replace"}, {"pattern", {{"Regex", "\\s+$"}}}, {"content", ""}}}}};
       return f;
     }},
    {"bpe_empty_prefix_no_unk_ignore_merges",
     [] {
       json f = bpe_file("", "", false, nullptr, false, true, true);
       f["pre_tokenizer"] = {{"type", "WhitespaceSplit"}};
       return f;
     }},
    {"bpe_fallback_before_unk",
     [] {
       json f = bpe_file("##", "", true, "<unk>", false, false, false);
       // NFD splits é into e and U+0301, whose bytes CC 81 have no token, so that mark cannot use
       // the byte fallback. The sign € does not decompose and still finds its three bytes.
       f["normalizer"] = {{"type", "NFD"}};
       f["decoder"] = {{"type", "ByteFallback"}};
       return f;
     }},
    {"many_added_tokens",
     [] {
       // Twenty thousand added tokens, as vocabularies extended with music tokens have.
       json f = bpe_file(nullptr, nullptr, false, "<unk>", false, false, true);
       // Ids start at 1000, above everything bpe_file() hands out, so <|m_7|> is 1007 and the last
       // one 20999. Even numbers are special and odd ones are not, so decoding meets both kinds.
       for (int i = 0; i < 20000; ++i)
         f["added_tokens"].push_back({{"id", 1000 + i}, {"content", fmt::format("<|m_{}|>", i)}, {"single_word", false},
                                      {"lstrip", false}, {"rstrip", false}, {"normalized", false}, {"special", i % 2 == 0}});
       return f;
     }},
    {"empty_regex_matches",
     [] {
       // Patterns that match the empty string: the iteration rules of the regex engine show.
       json f = wordpiece_file();
       f["normalizer"] = {{"type", "Replace"}, {"pattern", {{"Regex", "a*"}}}, {"content", "-"}};
       f["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "b*|(?=c)"}}}, {"behavior", "MergedWithPrevious"}, {"invert", false}};
       return f;
     }},
    {"truncate_right_pad_fixed",
     [] {
       json f = wordpiece_file();
       // The fixed length of 9 is larger than the limit of 6, so even a truncated text gets at
       // least three pads.
       f["truncation"] = {{"direction", "Right"}, {"max_length", 6}, {"strategy", "LongestFirst"}, {"stride", 0}};
       f["padding"] = {{"strategy", {{"Fixed", 9}}}, {"direction", "Right"}, {"pad_to_multiple_of", nullptr},
                       {"pad_id", 0}, {"pad_type_id", 0}, {"pad_token", "[PAD]"}};
       return f;
     }},
    {"truncate_left_pad_multiple",
     [] {
       json f = wordpiece_file();
       f["truncation"] = {{"direction", "Left"}, {"max_length", 20}, {"strategy", "LongestFirst"}, {"stride", 2}};
       // The limit of 20 is no multiple of 8, so a text cut to it has to be padded up to 24.
       // Padding with id 4, [MASK], and not with 0 shows that the id is read from the file.
       f["padding"] = {{"strategy", "BatchLongest"}, {"direction", "Left"}, {"pad_to_multiple_of", 8},
                       {"pad_id", 4}, {"pad_type_id", 0}, {"pad_token", "[MASK]"}};
       return f;
     }},
};

class SmallFiles : public ::testing::TestWithParam<SmallFile> {};

TEST_P(SmallFiles, MatchReference) {
  VELKOR_REQUIRE_ORACLE();
  std::string dir = make_temp_dir();
  std::string path = dir + "/" + GetParam().name + ".json";
  write_file(path, GetParam().make().dump());
  expect_same_as_reference(path, small_texts());
  // Setting the variable to anything, even to an empty value, keeps the generated file so that it
  // can be looked at after a mismatch.
  if (!std::getenv("VELKOR_KEEP_TEST_FILES")) std::remove(path.c_str());
}

// The file's name becomes part of the test's name, so it must be unique and use only letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Files, SmallFiles, ::testing::ValuesIn(kFiles),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor::tokenizer
