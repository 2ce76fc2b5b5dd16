// The command line: options, positional prompt and usage text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "shell/request.h"

namespace velkor::shell {

// The exact help text (1791 bytes, ends with a line feed).
std::string_view usage_text();
Error usage_error();

// Arguments after the program name, as raw bytes. Stops at the first error;
// -h/--help stop with usage_error().
Result<GenerateRequest> parse_command_line(const std::vector<std::string>& args);

Result<AceStepLmSize> parse_acestep_lm(std::string_view text);

}  // namespace velkor::shell
