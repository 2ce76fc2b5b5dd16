// velkor-acestep-audio-fixture DIR [--sft] [--text-width N]: the full-size audio
// half of an ACE-Step model set (see audio_fixture.h).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio_fixture.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velkor-acestep-audio-fixture DIR [--sft] [--text-width N]\n");
    return 2;
  }
  bool sft = false;
  uint64_t text_width = 1024;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sft") sft = true;
    else if (a == "--text-width" && i + 1 < argc) text_width = std::strtoull(argv[++i], nullptr, 10);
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
  return 0;
}
