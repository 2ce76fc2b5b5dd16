// The seeded initial latent and the latent file.
//
// The flow stage starts its first window from standard-normal noise. That noise
// comes from `decoder_seed` through a generator of our own (a SplitMix64 stream
// feeding Box-Muller), not from the tensor library, so a decode is reproducible
// and the same whether its stages run in one process or two. It travels to the
// flow stage as a small JSON file in the temporary directory:
//
//   {"dims":[1,744,256],"data":[-0.45275775,0.20776604,...]}
//
// no white space, values as the shortest decimal that reads back as the same
// 32-bit float.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velkor::heartcodec {

inline constexpr uint64_t kLatentFrames = 744;    // one flow window
inline constexpr uint64_t kLatentChannels = 256;
inline constexpr uint64_t kLatentValues = kLatentFrames * kLatentChannels;

struct LatentTensorFile {
  std::array<uint64_t, 3> dims{};
  std::vector<float> data;  // row-major in the order of dims

  bool operator==(const LatentTensorFile&) const = default;
};

// The first `count` values of the generator for `seed` (count even or odd; an odd
// count drops the last sine). Pair p: u1 from draw 2p + 1, u2 from draw 2p + 2,
// value 2p = r·cos(a), value 2p + 1 = sin(a)·r with r = sqrt(−2 ln u1), a = 2π·u2.
std::vector<float> seeded_normal_values(uint64_t seed, size_t count);

// The k-th draw (k >= 1) of the SplitMix64 stream for `seed`.
uint64_t splitmix64_draw(uint64_t seed, uint64_t k);

// The file's exact text for these dims and values.
std::string serialize_latent(std::span<const uint64_t, 3> dims, std::span<const float> data);

// "velkor-{stem}-decoder-seed-{seed}-latent-744.json" in the temporary directory;
// the stem is the output's file stem when it is valid UTF-8, else "decoder".
std::string latent_file_path(uint64_t decoder_seed, std::string_view output_wav);

// Fills [1, 744, 256] from the seed and writes the latent file, returning its
// path. The file is created privately under a unique name and renamed over the
// fixed name, so an existing file or link there is replaced, never written
// through. Failure: "failed to write {path}", caused by the I/O error.
Result<std::string> write_initial_latent(uint64_t decoder_seed, std::string_view output_wav);

// Reads a latent file's text: an object (keys in any order, unknown keys
// skipped) or an array of the two values dims, data. Errors are the JSON
// reader's, with line and column; the caller adds the file context.
Result<LatentTensorFile> parse_latent_tensor_file(std::string_view text);

}  // namespace velkor::heartcodec
