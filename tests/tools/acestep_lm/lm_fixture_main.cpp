// velkor-acestep-lm-fixture OUT_DIR SIZE [--sft] [--text-encoder] [--tokenizer QWEN3_TOKENIZER_JSON]
// SIZE is 0.6B, 1.7B or 4B.
#include <cstdio>
#include <string>

#include "lm_fixture.h"

// Exit status is 2 for bad arguments and 1 when writing fails, so scripts can tell the two apart.
int main(int argc, char** argv) {
  using namespace velkor;
  if (argc < 3) {
    std::fprintf(stderr, "usage: velkor-acestep-lm-fixture OUT_DIR SIZE [--sft] [--text-encoder] [--tokenizer QWEN3_TOKENIZER_JSON]\n");
    return 2;
  }
  const std::string size_text = argv[2];
  shell::AceStepLmSize size;
  if (size_text == "0.6B") size = shell::AceStepLmSize::Lm0_6B;
  else if (size_text == "1.7B") size = shell::AceStepLmSize::Lm1_7B;
  else if (size_text == "4B") size = shell::AceStepLmSize::Lm4B;
  else return std::fprintf(stderr, "unknown size %s\n", argv[2]), 2;
  bool sft = false, text_encoder = false;
  std::optional<std::string> tokenizer;
  for (int i = 3; i < argc; ++i) {
    // --tokenizer counts only when a value follows; as the last argument it falls through to the
    // unknown argument error.
    std::string a = argv[i];
    if (a == "--sft") sft = true;
    else if (a == "--text-encoder") text_encoder = true;
    else if (a == "--tokenizer" && i + 1 < argc) tokenizer = argv[++i];
    else return std::fprintf(stderr, "unknown argument %s\n", argv[i]), 2;
  }
  auto s = acestep::fixtures::write_planner_files(argv[1], size, sft, tokenizer);
  // Runs only once the planner files are written, so the first error is the one reported. The
  // encoder keeps the 0.6B shapes whatever SIZE is, and both writers take the same source
  // tokenizer.
  if (s && text_encoder) s = acestep::fixtures::write_text_encoder_files(argv[1], tokenizer);
  if (!s) {
    std::fputs(format_error_report(s.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}
