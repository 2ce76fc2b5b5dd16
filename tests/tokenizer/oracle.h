// Runs the reference tokenizer (npm `tokenizers`, through node) on request files.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace velkor::tokenizer::testing {

using json = nlohmann::json;

// The source root: $VELKOR_ROOT, else the root this test was configured from.
std::string source_root();
std::string node_modules();
std::string qwen3_file();
std::string llama3_file();

// Empty when the reference can run; else why not. Under scripts/test (VELKOR_ROOT
// set) a missing reference is a failure, elsewhere a skip.
std::string oracle_missing();
bool must_have_oracle();

// Writes `request` ({texts, decode, id_to_token}) and returns the reference's answer.
json run_oracle(const std::string& tokenizer_path, const json& request);

using velkor::testing::make_temp_dir;
using velkor::testing::read_file;
using velkor::testing::write_file;

// Texts in many scripts with emoji, digits, whitespace runs, special-token text, long words.
std::vector<std::string> corpus();
// `n` seeded random mixes of corpus fragments.
std::vector<std::string> random_corpus(size_t n, uint64_t seed);

}  // namespace velkor::tokenizer::testing

#define VELKOR_REQUIRE_ORACLE()                                                          \
  do {                                                                                   \
    std::string why = ::velkor::tokenizer::testing::oracle_missing();                    \
    if (!why.empty()) {                                                                  \
      if (::velkor::tokenizer::testing::must_have_oracle()) FAIL() << why;               \
      GTEST_SKIP() << why;                                                               \
    }                                                                                    \
  } while (0)

namespace velkor::tokenizer::testing {
// Loads `path` with ours and the reference, encodes `texts` with both and expects the
// same ids, the same framing by the template, the same vocabulary sizes and, with
// `decode`, the same decoded text. Reports up to a few differences.
void expect_same_as_reference(const std::string& path, const std::vector<std::string>& texts, bool decode = true);
}  // namespace velkor::tokenizer::testing
