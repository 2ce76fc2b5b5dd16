// velkor-heartmula-fixture: writes a HeartMuLa model directory at the real shapes.
//   velkor-heartmula-fixture DIR [--random SEED] [--text-vocab N]
// Without --random every tensor shares one zero byte range (a tiny file on disk);
// with it the weights are seeded random bf16 (about 6 GB for the real sizes).
#include <cstdio>
#include <string>

#include "heartmula_fixture.h"

int main(int argc, char** argv) {
  using namespace velkor::heartmula::fixtures;
  if (argc < 2) {
    std::fprintf(stderr, "usage: velkor-heartmula-fixture DIR [--random SEED] [--text-vocab N]\n");
    return 2;
  }
  HeartmulaFixtureSizes sizes;
  FixtureFill fill = FixtureFill::SharedZeros;
  uint64_t seed = 1;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--random") {
      fill = FixtureFill::Random;
      seed = std::stoull(argv[i + 1]);
    } else if (a == "--text-vocab") {
      sizes.text_vocab = std::stoull(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  velkor::Status s = write_heartmula_model_dir(argv[1], sizes, fill, seed);
  if (!s) {
    std::fprintf(stderr, "error: %s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}
