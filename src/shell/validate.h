// Request validation and the musical-parameter checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "shell/request.h"

namespace velkor::shell {

// Normalises (trims prompt, tags, key and time signature; MIDI default output)
// and checks the request; the first failed check is the error.
Result<GenerateRequest> validate_request(GenerateRequest request);

// The command line's temperature check (finite, not negative), applied to host
// requests as well so that no sampler sees NaN.
Status check_host_request(const GenerateRequest& request);

// "N/D" (each side trimmed, optional leading '+', 1..255) to (N, D); nullopt otherwise.
std::optional<std::pair<uint8_t, uint8_t>> parse_time_signature(std::string_view text);

}  // namespace velkor::shell
