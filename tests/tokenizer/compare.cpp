/*
 * Compares this tokenizer with a reference implementation on a list of texts. All texts are
 * encoded first, then a single oracle request carries both the texts and our ids, and the answers
 * are compared index by index. A text that fails or differs is counted and skipped for the later
 * checks, so framing and decoding are compared only where the ids agree.
 */
#include <gtest/gtest.h>

#include "oracle.h"
#include "tokenizer/tokenizer.h"

namespace velkor::tokenizer::testing {

namespace {
// Makes a text printable for a failure message: control bytes become hex escapes, and anything
// after 120 bytes is cut and marked with dots.
std::string show(const std::string& s) {
  std::string out;
  for (unsigned char c : s.substr(0, 120)) {
    if (c < 0x20 || c == 0x7F)
      out += fmt::format("\\x{:02X}", c);
    else
      out.push_back(static_cast<char>(c));
  }
  return s.size() > 120 ? out + "..." : out;
}
}  // namespace

void expect_same_as_reference(const std::string& path, const std::vector<std::string>& texts, bool decode) {
  SCOPED_TRACE(path);
  auto tok = load_tokenizer_file(path);
  ASSERT_TRUE(tok) << tok.error().message();
  json req;
  req["texts"] = texts;
  std::vector<std::vector<uint32_t>> ours;
  std::vector<std::string> our_errors;
  for (const auto& t : texts) {
    auto ids = tok->encode(t);
    // A failed text still adds an empty id list and its message, which keeps both vectors aligned
    // with texts. An empty message marks success.
    ours.push_back(ids ? *ids : std::vector<uint32_t>{});
    our_errors.push_back(ids ? "" : ids.error().message());
  }
  // The reference decodes our ids, not its own, so both decoders get the same input.
  req["decode"] = ours;
  json ref = run_oracle(path, req);
  ASSERT_FALSE(ref.contains("error")) << ref["error"];
  EXPECT_EQ(tok->vocab_size(), ref["vocab_size"].get<size_t>());
  EXPECT_EQ(tok->model_vocab_size(), ref["model_vocab_size"].get<size_t>());
  // With truncation or padding, framing an encoding is not what the reference does.
  json file = json::parse(read_file(path));
  const bool framing = file.value("truncation", json()).is_null() && file.value("padding", json()).is_null();
  size_t mismatches = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    const bool ref_failed = !ref["errors"][i].is_null();
    // Failing is fine as long as both sides fail; the wording of the errors is not compared.
    if (ref_failed != !our_errors[i].empty()) {
      ++mismatches;
      ADD_FAILURE() << "text " << i << " «" << show(texts[i]) << "»: ours "
                    << (our_errors[i].empty() ? "encodes" : "fails: " + our_errors[i]) << ", reference "
                    << (ref_failed ? "fails: " + ref["errors"][i].get<std::string>() : "encodes");
      continue;
    }
    if (ref_failed) continue;
    auto want = ref["ids"][i].get<std::vector<uint32_t>>();
    if (ours[i] != want) {
      // Prints only while the count is at most eight, but goes on counting for the final check.
      if (++mismatches <= 8)
        ADD_FAILURE() << "text " << i << " «" << show(texts[i]) << "»: ids differ\n ours: "
                      << ::testing::PrintToString(ours[i]) << "\n want: " << ::testing::PrintToString(want);
      continue;
    }
    std::vector<uint32_t> framed = tok->prefix_ids();
    framed.insert(framed.end(), ours[i].begin(), ours[i].end());
    framed.insert(framed.end(), tok->suffix_ids().begin(), tok->suffix_ids().end());
    if (framing) {
      EXPECT_EQ(framed, ref["with_special"][i].get<std::vector<uint32_t>>()) << "template around text " << i;
    }
    if (decode) {
      auto dec = tok->decode(ours[i]);
      ASSERT_TRUE(dec);
      EXPECT_EQ(*dec, ref["decoded"][i].get<std::string>()) << "decode of text " << i << " «" << show(texts[i]) << "»";
      auto dec_skip = tok->decode(ours[i], true);
      ASSERT_TRUE(dec_skip);
      EXPECT_EQ(*dec_skip, ref["decoded_skip"][i].get<std::string>()) << "decode (skip special) of text " << i;
    }
  }
  EXPECT_EQ(mismatches, 0u) << "of " << texts.size() << " texts";
}

}  // namespace velkor::tokenizer::testing
