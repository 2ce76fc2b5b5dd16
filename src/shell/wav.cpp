#include "shell/wav.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/worker_pool.h"
#include "shell/text.h"

namespace velkor::shell {

namespace {

static_assert(std::endian::native == std::endian::little, "samples are written in host byte order");

constexpr uint64_t kHeaderBytes = 80;

Error encoder_error(std::string_view what) { return Error(fmt::format("WAV encoder: {}", what)); }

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

Status write_fully(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(encoder_error(io_error_from_errno(errno).message()));
    }
    if (n == 0) return fail(encoder_error("failed to write whole buffer"));
    data += n;
    size -= static_cast<size_t>(n);
  }
  return ok();
}

// A fresh name beside `path` for the file that is renamed into place.
std::string temp_path_for(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return fmt::format("{}.{}.{}.{}.tmp", dir, base, static_cast<long>(::getpid()), counter++);
}

}  // namespace

Status write_wav_f32(const std::string& path, std::span<const float> samples, uint64_t channels,
                     uint32_t sample_rate) {
  if (sample_rate == 0) return fail("write_wav_f32: sample_rate must be > 0");
  if (channels == 0) channels = 1;
  if (channels > 8) return fail("write_wav_f32: channel count {} exceeds the supported maximum of 8", channels);
  if (samples.size() % channels != 0) return fail("write_wav_f32: sample slice length is not a multiple of channels");
  if (path.find('\0') != std::string::npos) return fail(io_error_from_errno(EINVAL));

  const uint64_t frames = samples.size() / channels;
  const uint64_t data_bytes = static_cast<uint64_t>(samples.size()) * 4;
  // Refused before anything is created: the size fields are 32 bits.
  if (data_bytes > 0xFFFFFFFFull - (kHeaderBytes - 8))
    return fail(encoder_error(fmt::format("{} bytes of samples exceed the 4 GiB limit of the format", data_bytes)));

  uint8_t h[kHeaderBytes];
  std::memcpy(h + 0, "RIFF", 4);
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

  // Regular files (and new ones) are written beside the target and renamed over
  // it, so a failed write never replaces a good file with a partial one. Devices,
  // pipes and symbolic links are written in place.
  struct stat st;
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  const bool in_place = exists && !S_ISREG(st.st_mode);
  const bool replacing = exists && S_ISREG(st.st_mode);
  // A file we could not truncate is not replaced behind its back either.
  if (replacing && ::access(path.c_str(), W_OK) != 0) return fail(io_error_from_errno(errno));
  const std::string target = in_place ? path : temp_path_for(path);
  const int flags = in_place ? (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC)
                             : (O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
  int fd = ::open(target.c_str(), flags, 0666);
  if (fd < 0) return fail(io_error_from_errno(errno));
  // The replacement keeps the permissions the old file had, as truncating would.
  if (replacing) (void)::fchmod(fd, st.st_mode & 07777);

  Status s = write_fully(fd, h, sizeof h);
  if (s) s = write_fully(fd, reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * 4);
  if (::close(fd) != 0 && s) s = fail(encoder_error(io_error_from_errno(errno).message()));
  if (!in_place) {
    if (s && ::rename(target.c_str(), path.c_str()) != 0) s = fail(io_error_from_errno(errno));
    if (!s) ::unlink(target.c_str());
  }
  return s;
}

Status write_interleaved_wav(std::span<const float> planar, uint64_t channels, uint64_t frames,
                             uint32_t sample_rate, const std::string& path) {
  uint64_t total = 0;
  if (__builtin_mul_overflow(channels, frames, &total) || total > SIZE_MAX / sizeof(float))
    return fail("interleaved float WAV sample count overflow");
  std::vector<float> interleaved(static_cast<size_t>(total), 0.0f);
  if (total > 0) {
    float* out = interleaved.data();
    const float* in = planar.data();
    const size_t in_size = planar.size();
    worker_pool().parallel_for(static_cast<size_t>(total), 1 << 16, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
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
