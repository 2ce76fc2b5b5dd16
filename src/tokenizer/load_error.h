// The error a model loader reports when its tokenizer.json cannot be loaded.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "common/error.h"

namespace velkor::tokenizer {

// "failed to load tokenizer from {path}: {failure's message}", with no cause: the
// failure's text is already part of the message.
inline Error tokenizer_load_error(std::string_view path, const Error& failure) {
  return Error(fmt::format("failed to load tokenizer from {}: {}", path, failure.message()));
}

}  // namespace velkor::tokenizer
