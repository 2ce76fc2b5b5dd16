/*
 * Builds an 80-byte header in memory and writes it, followed by the raw float samples, to an
 * output file that is committed last. The planar entry point first rearranges its samples on the
 * worker pool, then hands the interleaved copy to the other writer, which checks rate, channel
 * count and size. Failures come back as a Status; those from writing or committing the file carry
 * an encoder prefix.
 */
#include "shell/wav.h"

#include <bit>
#include <cstring>
#include <vector>

#include "common/output_file.h"
#include "common/worker_pool.h"
#include "shell/text.h"

namespace velkor::shell {

namespace {

static_assert(std::endian::native == std::endian::little, "samples are written in host byte order");

// 12 bytes of RIFF and WAVE tags, 48 for the fmt chunk, 12 for fact and 8 for the data chunk's own
// header. The offsets in write_wav_f32 must add up to this.
constexpr uint64_t kHeaderBytes = 80;

Error encoder_error(std::string_view what) { return Error(fmt::format("WAV encoder: {}", what)); }

// Each mask has as many bits set as there are channels, e.g. four in 0x603. The index is not
// checked here, so callers pass at most 8.
uint32_t channel_mask(uint64_t channels) {
  static constexpr uint32_t kMasks[9] = {0, 0x4, 0x3, 0x7, 0x603, 0x607, 0x60F, 0x70F, 0x63F};
  return kMasks[channels];
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

Status write_wav_f32(const std::string& path, std::span<const float> samples, uint64_t channels,
                     uint32_t sample_rate) {
  if (sample_rate == 0) return fail("write_wav_f32: sample_rate must be > 0");
  if (channels == 0) channels = 1;
  if (channels > 8) return fail("write_wav_f32: channel count {} exceeds the supported maximum of 8", channels);
  if (samples.size() % channels != 0) return fail("write_wav_f32: sample slice length is not a multiple of channels");
  // A C string ends at its first NUL, so such a path would name a different file to the system.
  if (path.find('\0') != std::string::npos) return fail(io_error_from_errno(EINVAL));

  const uint64_t frames = samples.size() / channels;
  const uint64_t data_bytes = static_cast<uint64_t>(samples.size()) * 4;
  // Refused before anything is created: the size fields are 32 bits.
  if (data_bytes > 0xFFFFFFFFull - (kHeaderBytes - 8))
    return fail(encoder_error(fmt::format("{} bytes of samples exceed the 4 GiB limit of the format", data_bytes)));

  // The extensible form for every channel count: the files' bytes are fixed, so
  // files from any run or build compare equal. sox 14.4.2 prints "wave header
  // missing extended part of fmt chunk" for it and still reads every sample right.
  uint8_t h[kHeaderBytes];
  std::memcpy(h + 0, "RIFF", 4);
  // The RIFF size leaves out its own tag and size field, hence the 8. The samples take a multiple
  // of 4 bytes, so the even-length rule for chunks needs no pad byte.
  put32(h + 4, static_cast<uint32_t>(kHeaderBytes - 8 + data_bytes));
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put32(h + 16, 40);
  put16(h + 20, 0xFFFE);
  put16(h + 22, static_cast<uint16_t>(channels));
  put32(h + 24, sample_rate);
  put32(h + 28, static_cast<uint32_t>(static_cast<uint64_t>(sample_rate) * channels * 4));
  put16(h + 32, static_cast<uint16_t>(channels * 4));
  put16(h + 34, 32);
  put16(h + 36, 22);
  put16(h + 38, 32);
  put32(h + 40, channel_mask(channels));
  static constexpr uint8_t kFloatGuid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  std::memcpy(h + 44, kFloatGuid, 16);
  std::memcpy(h + 60, "fact", 4);
  put32(h + 64, 4);
  put32(h + 68, static_cast<uint32_t>(frames));
  std::memcpy(h + 72, "data", 4);
  put32(h + 76, static_cast<uint32_t>(data_bytes));

  VELKOR_TRY(file, OutputFile::create(path));
  if (auto w = file.write(h, sizeof h); !w) return fail(encoder_error(w.error().message()));
  if (auto w = file.write(samples.data(), samples.size() * 4); !w) return fail(encoder_error(w.error().message()));
  if (auto c = file.commit(); !c) return fail(encoder_error(c.error().message()));
  return ok();
}

Status write_interleaved_wav(std::span<const float> planar, uint64_t channels, uint64_t frames,
                             uint32_t sample_rate, const std::string& path) {
  uint64_t total = 0;
  if (__builtin_mul_overflow(channels, frames, &total) || total > SIZE_MAX / sizeof(float))
    return fail("interleaved float WAV sample count overflow");
  std::vector<float> interleaved(static_cast<size_t>(total), 0.0f);
  // Zero channels give a total of 0, so the division and modulo by channels below are not reached.
  if (total > 0) {
    float* out = interleaved.data();
    const float* in = planar.data();
    const size_t in_size = planar.size();
    worker_pool().parallel_for(static_cast<size_t>(total), 1 << 16, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        // With 2 channels of 3 frames, output 3 is channel 1, frame 1, read from planar index 1 *
        // 3 + 1 = 4.
        uint64_t src = (i % channels) * frames + (i / channels);
        out[i] = src < in_size ? in[src] : 0.0f;
      }
    });
  }
  if (auto s = write_wav_f32(path, interleaved, channels, sample_rate); !s)
    return std::move(s).context(fmt::format("failed to write interleaved WAV to {}", utf8_lossy(path)));
  return ok();
}

}  // namespace velkor::shell
