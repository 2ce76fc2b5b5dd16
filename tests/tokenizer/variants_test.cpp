// Each normalizer and pre-tokenizer kind, checked against the reference by putting it
// in front of the Qwen3 byte-level BPE model (whose merges make every split visible).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "oracle.h"
#include "tokenizer/tokenizer.h"

namespace velkor::tokenizer {
namespace {

using namespace testing;

// One row of the table below. The strings are literals, so copies of a row can share the pointers.
struct Variant {
  const char* name;
  const char* normalizer;     // JSON or "null"
  const char* pre_tokenizer;  // JSON; wrapped with a regex-free ByteLevel unless it is one
  const char* extra_added = "";  // more added tokens (JSON objects, comma-first)
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter by name
// instead of in its default form.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

// With use_regex off, this stage maps bytes to the byte-level alphabet of the vocabulary without
// splitting again, so the splits that show in the ids come from the variant under test.
constexpr const char* kByteLevelTail = R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":false,"use_regex":false})";
// The \s+(?!\S) branch leaves the last space of a run to the word after it: "a  b" splits into
// "a", " " and " b". Digits are matched one at a time.
constexpr const char* kQwenSplit =
    R"({"type":"Split","pattern":{"Regex":"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"},"behavior":"Isolated","invert":false})";

// Normalizer rows keep the Qwen split so that only the normalizer changes, and most pre-tokenizer
// rows have no normalizer for the same reason. Each name also becomes a test name and a file name,
// so it must be unique and use only letters, digits and underscores. The ids in the last row lie
// far above the reduced vocabulary, which leaves gaps in the id range.
const Variant kVariants[] = {
    {"nfd", R"({"type":"NFD"})", kQwenSplit},
    {"nfkc", R"({"type":"NFKC"})", kQwenSplit},
    {"nfkd", R"({"type":"NFKD"})", kQwenSplit},
    {"lowercase", R"({"type":"Lowercase"})", kQwenSplit},
    {"replace_string", R"({"type":"Replace","pattern":{"String":" "},"content":"\u2581"})", kQwenSplit},
    {"replace_regex", R"({"type":"Replace","pattern":{"Regex":"\\s+"},"content":" "})", kQwenSplit},
    {"replace_regex_unicode", R"({"type":"Replace","pattern":{"Regex":"[\\p{P}\\d]"},"content":"#"})", kQwenSplit},
    {"strip_both", R"({"type":"Strip","strip_left":true,"strip_right":true})", kQwenSplit},
    {"strip_left", R"({"type":"Strip","strip_left":true,"strip_right":false})", kQwenSplit},
    {"prepend", R"({"type":"Prepend","prepend":"\u2581"})", kQwenSplit},
    {"sequence", R"({"type":"Sequence","normalizers":[{"type":"NFKD"},{"type":"Lowercase"},{"type":"Strip","strip_left":true,"strip_right":true},{"type":"Replace","pattern":{"String":"  "},"content":" "}]})", kQwenSplit},
    {"bert_default", R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":true})", kQwenSplit},
    {"bert_accents", R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":false,"strip_accents":true,"lowercase":false})", kQwenSplit},
    {"bert_plain", R"({"type":"BertNormalizer","clean_text":false,"handle_chinese_chars":true,"strip_accents":false,"lowercase":false})", kQwenSplit},
    {"whitespace", "null", R"({"type":"Whitespace"})"},
    {"whitespace_split", "null", R"({"type":"WhitespaceSplit"})"},
    {"punct_isolated", "null", R"({"type":"Punctuation","behavior":"Isolated"})"},
    {"punct_removed", "null", R"({"type":"Punctuation","behavior":"Removed"})"},
    {"punct_prev", "null", R"({"type":"Punctuation","behavior":"MergedWithPrevious"})"},
    {"punct_next", "null", R"({"type":"Punctuation","behavior":"MergedWithNext"})"},
    {"punct_contiguous", "null", R"({"type":"Punctuation","behavior":"Contiguous"})"},
    {"digits_individual", "null", R"({"type":"Digits","individual_digits":true})"},
    {"digits_grouped", "null", R"({"type":"Digits","individual_digits":false})"},
    {"bert_pre", "null", R"({"type":"BertPreTokenizer"})"},
    {"metaspace_always", "null", R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"always","split":true})"},
    {"metaspace_first", "null", R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"first","split":true})"},
    {"metaspace_never_nosplit", "null", R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"never","split":false})"},
    {"metaspace_legacy", "null", R"({"type":"Metaspace","replacement":"\u2581","add_prefix_space":true})"},
    {"split_string_removed", "null", R"({"type":"Split","pattern":{"String":" "},"behavior":"Removed","invert":false})"},
    {"split_string_next", "null", R"({"type":"Split","pattern":{"String":"ab"},"behavior":"MergedWithNext","invert":false})"},
    {"split_regex_invert", "null", R"({"type":"Split","pattern":{"Regex":"\\w+"},"behavior":"Removed","invert":true})"},
    {"split_regex_classes", "null", R"({"type":"Split","pattern":{"Regex":"\\s+|\\d+|[^\\w\\s]"},"behavior":"Isolated","invert":false})"},
    {"split_regex_contiguous", "null", R"({"type":"Split","pattern":{"Regex":"[aeiou]"},"behavior":"Contiguous","invert":false})"},
    {"split_regex_prev", "null", R"({"type":"Split","pattern":{"Regex":"\\p{Lu}"},"behavior":"MergedWithPrevious","invert":false})"},
    {"byte_level_prefix", "null", R"({"type":"ByteLevel","add_prefix_space":true,"trim_offsets":true,"use_regex":true})"},
    {"byte_level_plain", "null", R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":true})"},
    {"sequence_pre", R"({"type":"NFC"})", R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},{"type":"Digits","individual_digits":true},{"type":"Punctuation","behavior":"Isolated"}]})"},
    {"added_token_flags", R"({"type":"Lowercase"})", kQwenSplit,
     R"(,{"id":151669,"content":"<mask>","single_word":false,"lstrip":true,"rstrip":false,"normalized":false,"special":true})"
     R"(,{"id":151670,"content":"[X]","single_word":false,"lstrip":false,"rstrip":true,"normalized":false,"special":false})"
     R"(,{"id":151671,"content":"cat","single_word":true,"lstrip":false,"rstrip":false,"normalized":false,"special":false})"
     R"(,{"id":151672,"content":"Hello World","single_word":false,"lstrip":false,"rstrip":false,"normalized":true,"special":false})"
     R"(,{"id":151673,"content":"Ωmega","single_word":true,"lstrip":true,"rstrip":true,"normalized":true,"special":false})"
     R"(,{"id":151674,"content":"<|endoftext|>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true})"
     R"(,{"id":999999,"content":"gap id","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":false})"},
};

std::vector<std::string> variant_texts() {
  std::vector<std::string> texts = corpus();
  for (auto& t : random_corpus(120, 11)) texts.push_back(std::move(t));
  for (const char* t : {"a <mask> b", "  <mask>  x", "x\t\n<mask>", "[X]   y", "[X]\n\nz", "cat concat cat_ 'cat' cats cat",
                        "(cat) cat, 3cat cat3 écat catà", "HELLO WORLD and hello world and Hello World!",
                        "  ωmega  ΩMEGA x ωmegas", "gap id", "abab ab a b", "ABC DefGhi", "<mask><mask>", "<|endoftext|>"})
    texts.emplace_back(t);
  return texts;
}

// The Qwen3 file cut down to its first merges (ids renumbered), so that each variant
// loads quickly; the full files are compared elsewhere.
json reduced_qwen3() {
  json full = json::parse(read_file(qwen3_file()));
  // These references point into full, so the new vocabulary and merges are built apart and
  // assigned only after the last read through them.
  const json& vocab = full["model"]["vocab"];
  const json& merges = full["model"]["merges"];
  std::vector<std::pair<uint32_t, std::string>> keep;
  std::set<std::string> seen;
  // A token can turn up in many merges, and the set lets it in once. at() throws if a merge names
  // a token that the vocabulary lacks.
  auto add = [&](const std::string& t) {
    if (seen.insert(t).second) keep.emplace_back(vocab.at(t).get<uint32_t>(), t);
  };
  // The ids below 256 are the single-byte tokens. Keeping them all means that text no kept merge
  // touches can still be encoded.
  for (auto it = vocab.begin(); it != vocab.end(); ++it)
    if (it.value().get<uint32_t>() < 256) add(it.key());
  json kept_merges = json::array();
  for (size_t i = 0; i < 6000 && i < merges.size(); ++i) {
    // Merges are read as two-element arrays, not as "a b" strings.
    std::string a = merges[i][0], b = merges[i][1];
    add(a);
    add(b);
    // The product must stay along with both halves, or the kept merge would lead to a token with
    // no id.
    add(a + b);
    kept_merges.push_back(merges[i]);
  }
  // Sorting by old id keeps the relative order while closing the gaps. If the kept ids were 0 to
  // 256 and then 300, token 300 would become 257.
  std::sort(keep.begin(), keep.end());
  json new_vocab = json::object();
  for (size_t i = 0; i < keep.size(); ++i) new_vocab[keep[i].second] = i;
  full["model"]["vocab"] = new_vocab;
  full["model"]["merges"] = kept_merges;
  // Added tokens are numbered straight after the last vocabulary entry, in their file order, so
  // the two ranges do not collide.
  uint32_t next = static_cast<uint32_t>(keep.size());
  for (auto& t : full["added_tokens"]) t["id"] = next++;
  return full;
}

// The reduced file and the temporary directory are static, so they are made once for the suite and
// shared by every variant.
class Variants : public ::testing::TestWithParam<Variant> {
 protected:
  static void SetUpTestSuite() {
    // When the oracle is missing, both pointers stay null. The test body must therefore run
    // VELKOR_REQUIRE_ORACLE before it dereferences them.
    if (!oracle_missing().empty()) return;
    base_ = new json(reduced_qwen3());
    dir_ = new std::string(make_temp_dir());
  }
  static void TearDownTestSuite() {
    delete base_;
    base_ = nullptr;
  }
  static json* base_;
  static std::string* dir_;
};
json* Variants::base_ = nullptr;
std::string* Variants::dir_ = nullptr;

TEST_P(Variants, MatchReference) {
  VELKOR_REQUIRE_ORACLE();
  const Variant& v = GetParam();
  // This is a copy, because the edits below must not leak into the next variant through the shared
  // base.
  json file = *base_;
  file["normalizer"] = json::parse(v.normalizer);
  json pre = json::parse(v.pre_tokenizer);
  // A ByteLevel variant already maps bytes itself, and adding the tail would map them a second
  // time. Other kinds run first in a sequence, with the tail after them.
  if (pre["type"] == "ByteLevel")
    file["pre_tokenizer"] = pre;
  else
    file["pre_tokenizer"] = json{{"type", "Sequence"}, {"pretokenizers", {pre, json::parse(kByteLevelTail)}}};
  if (*v.extra_added) {
    // The + 1 drops the leading comma, so ",{…},{…}" becomes the valid array "[{…},{…}]". An empty
    // string never gets here, which keeps the offset within the literal.
    json extra = json::parse(std::string("[") + (v.extra_added + 1) + "]");
    for (auto& e : extra) file["added_tokens"].push_back(e);
  }
  std::string path = *dir_ + "/" + v.name + ".json";
  write_file(path, file.dump());
  expect_same_as_reference(path, variant_texts());
  // The file is a full copy of the reduced tokenizer, so it is removed before the next variant
  // writes its own.
  std::remove(path.c_str());
}

// The lambda replaces the default numeric suffix, giving names such as
// Kinds/Variants.MatchReference/nfd that can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Kinds, Variants, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor::tokenizer
