/*
 * Creates the starting latent for a decode from a seed, stores it as JSON and reads such files
 * back. write_initial_latent chains the steps: numbered integer draws become uniforms, pairs of
 * uniforms become normal values, and the text goes to a path derived from the seed and the output
 * name. Parsing does not compare the number of values with the dims; read_initial_latent in the
 * flow stage does that.
 */
#include "heartcodec/latent_file.h"

#include <cmath>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/output_file.h"
#include "heartcodec/files.h"
#include "shell/text.h"

namespace velkor::heartcodec {

namespace {

// Odd, so k · kGolden modulo 2^64 differs for every 64-bit k.
constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ull;

// (q + 0.5) · 2^-53 on the top 53 bits, kept inside (0, 1) so that ln stays finite
// and the pair stays the same on every platform.
double uniform_from_draw(uint64_t z) {
  // Keeping 53 bits makes the integer exact in a double. The smallest result is 2^-54, which
  // limits the normal values built from it to a magnitude of about 8.65.
  double u = (double(z >> 11) + 0.5) * 0x1p-53;
  if (u < 0x1p-1022) u = 0x1p-1022;
  // Adding 0.5 to 2^53 − 1 rounds up to 2^53, so the largest draws would give exactly 1 without
  // this bound.
  if (u > 0x1.ffffffffffffep-1) u = 0x1.ffffffffffffep-1;  // 1 − 2^-52
  return u;
}

constexpr std::string_view kStructName = "struct LatentTensorFile";
constexpr std::string_view kDimsExpected = "an array of length 3";

Result<std::array<uint64_t, 3>> read_dims(json::Reader& r) {
  VELKOR_CHECK(r.begin_array(kDimsExpected));
  std::array<uint64_t, 3> dims{};
  for (size_t i = 0; i < 3; ++i) {
    VELKOR_TRY(more, r.next_element());
    if (!more) return fail(r.invalid_length(i, kDimsExpected));
    VELKOR_TRY(d, r.read_u64("u64"));
    dims[i] = d;
  }
  VELKOR_CHECK(r.end_array());
  return dims;
}

Result<std::vector<float>> read_data(json::Reader& r) {
  VELKOR_CHECK(r.begin_array("a sequence"));
  std::vector<float> data;
  // Only a capacity hint; a shorter or longer array is still read in full.
  data.reserve(size_t(kLatentValues));
  for (;;) {
    VELKOR_TRY(more, r.next_element());
    if (!more) break;
    VELKOR_TRY(v, r.read_f32("f32"));
    data.push_back(v);
  }
  return data;
}

// The order matters: read_latent treats index 0 as dims and the other index as data.
constexpr std::array<json::RecordField, 2> kFields = {{{"dims"}, {"data"}}};

Result<LatentTensorFile> read_latent(json::Reader& r) {
  LatentTensorFile out;
  VELKOR_CHECK(json::read_record(r, kStructName, kFields, [&](size_t field) -> Status {
    if (field == 0) {
      VELKOR_TRY(dims, read_dims(r));
      out.dims = dims;
    } else {
      VELKOR_TRY(data, read_data(r));
      out.data = std::move(data);
    }
    return ok();
  }));
  return out;
}

}  // namespace

// Computes draw k directly from the seed, with no running state, so draws can be taken in any
// order. The sum wraps modulo 2^64, and each mixing step is reversible, so different k under one
// seed never give the same output.
uint64_t splitmix64_draw(uint64_t seed, uint64_t k) {
  uint64_t z = seed + k * kGolden;
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ull;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebull;
  z ^= z >> 31;
  return z;
}

// Box–Muller: pair p takes draws 2p + 1 and 2p + 2 and yields a cosine and a sine value. An odd
// count drops the last sine, so 5 values still use draws 1 to 6, and a shorter result is a prefix
// of a longer one.
std::vector<float> seeded_normal_values(uint64_t seed, size_t count) {
  std::vector<float> out(count);
  constexpr double kTwoPi = 6.283185307179586;
  for (size_t p = 0; 2 * p < count; ++p) {
    double u1 = uniform_from_draw(splitmix64_draw(seed, 2 * uint64_t(p) + 1));
    double u2 = uniform_from_draw(splitmix64_draw(seed, 2 * uint64_t(p) + 2));
    double r = std::sqrt(-2.0 * std::log(u1));
    double a = u2 * kTwoPi;
    out[2 * p] = float(r * std::cos(a));
    if (2 * p + 1 < count) out[2 * p + 1] = float(std::sin(a) * r);
  }
  return out;
}

std::string serialize_latent(std::span<const uint64_t, 3> dims, std::span<const float> data) {
  std::string out;
  // Estimates 12 characters per value to limit reallocation; longer text still fits because the
  // string grows.
  out.reserve(64 + data.size() * 12);
  out += "{\"dims\":[";
  for (size_t i = 0; i < 3; ++i) {
    if (i) out += ',';
    json::append_u64(out, dims[i]);
  }
  out += "],\"data\":[";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out += ',';
    json::append_f32(out, data[i]);
  }
  out += "]}";
  return out;
}

std::string latent_file_path(uint64_t decoder_seed, std::string_view output_wav) {
  std::optional<std::string> stem = file_stem(output_wav);
  // A missing stem or one that is not valid UTF-8 falls back to a fixed name. Outputs sharing a
  // stem and seed share a path, whatever their directories.
  std::string name = stem && shell::is_valid_utf8(*stem) ? *stem : std::string("decoder");
  std::string dir = temp_directory();
  if (dir.back() != '/') dir += '/';
  return fmt::format("{}velkor-{}-decoder-seed-{}-latent-{}.json", dir, name, decoder_seed, kLatentFrames);
}

Result<std::string> write_initial_latent(uint64_t decoder_seed, std::string_view output_wav) {
  std::vector<float> values = seeded_normal_values(decoder_seed, size_t(kLatentValues));
  // The flow stage refuses any shape other than [1, 744, 256], so these dims must stay in step
  // with its window size.
  const std::array<uint64_t, 3> dims = {1, kLatentFrames, kLatentChannels};
  std::string text = serialize_latent(dims, values);
  std::string path = latent_file_path(decoder_seed, output_wav);
  // A fixed name in a shared directory: private, and whatever was planted under
  // the name (a link, a pipe, a wider file) is replaced, never written through.
  const OutputFileOptions private_file{
      .new_file_mode = 0600, .allow_in_place = false, .keep_mode = false, .follow_symlinks = false};
  if (auto s = replace_file(path, text, private_file); !s)
    return fail(std::move(s).error().context(fmt::format("failed to write {}", display_path(path))));
  return path;
}

Result<LatentTensorFile> parse_latent_tensor_file(std::string_view text) {
  return json::read_document(text, read_latent);
}

}  // namespace velkor::heartcodec
