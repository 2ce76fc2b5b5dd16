// The WAV writer: 32-bit float samples in the WAVE_FORMAT_EXTENSIBLE layout.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"

namespace velkor::shell {

// Writes interleaved samples. The file appears complete or not at all: it is
// written beside the target and renamed into place.
Status write_wav_f32(const std::string& path, std::span<const float> interleaved, uint64_t channels,
                     uint32_t sample_rate);

// Interleaves channel-major samples (sample f of channel c at c * frames + f;
// missing samples read as 0) on the worker pool, then writes them.
Status write_interleaved_wav(std::span<const float> planar, uint64_t channels, uint64_t frames,
                             uint32_t sample_rate, const std::string& path);

}  // namespace velkor::shell
