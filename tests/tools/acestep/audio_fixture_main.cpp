// velkor-acestep-audio-fixture DIR [--sft] [--text-width N] [--full-set QWEN3_TOKENIZER_JSON]:
// the full-size audio half of an ACE-Step model set (see audio_fixture.h); with
// --full-set also the 0.6B planner, a text encoder at the same shapes (width 1024)
// and the tokenizers, so DIR holds all twelve files.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "audio_fixture.h"
#include "lm_fixture.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velkor-acestep-audio-fixture DIR [--sft] [--text-width N]\n");
    return 2;
  }
  bool sft = false;
  uint64_t text_width = 1024;
  std::string tokenizer;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sft") sft = true;
    else if (a == "--text-width" && i + 1 < argc) text_width = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--full-set" && i + 1 < argc) tokenizer = argv[++i];
    else return std::fprintf(stderr, "unknown argument %s\n", argv[i]), 2;
  }
  velkor::acestep::fixtures::AudioFixtureOptions o;
  o.dit = velkor::acestep::fixtures::full_size_dit_config(!sft, text_width);
  o.vae = velkor::acestep::fixtures::full_size_vae_config();
  o.sft = sft;
  auto s = velkor::acestep::fixtures::write_audio_fixtures(argv[1], o);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  if (tokenizer.empty()) return 0;
  namespace fs = std::filesystem;
  const std::string dir = argv[1];
  const auto size = velkor::shell::AceStepLmSize::Lm0_6B;
  auto lm = velkor::acestep::fixtures::write_planner_files(dir, size, sft, tokenizer);
  // The text encoder: a Qwen3 of the 0.6B planner's shapes, written as a planner
  // elsewhere and renamed.
  const std::string tmp = dir + "/.text-encoder";
  fs::create_directories(tmp);
  auto text = lm ? velkor::acestep::fixtures::write_planner_files(tmp, size, false, std::nullopt) : lm;
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().message().c_str());
    return 1;
  }
  std::error_code ec;
  fs::rename(tmp + "/acestep-lm.bpk", dir + "/qwen3-encoder.bpk", ec);
  if (!ec) fs::rename(tmp + "/lm_config.json", dir + "/qwen3_config.json", ec);
  if (!ec) fs::copy_file(tokenizer, dir + "/tokenizer.json", fs::copy_options::overwrite_existing, ec);
  fs::remove_all(tmp);
  if (ec) return std::fprintf(stderr, "%s\n", ec.message().c_str()), 1;
  return 0;
}
