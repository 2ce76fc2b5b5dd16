// The JSON form of GenerateRequest (object or array).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_reader.h"
#include "shell/request.h"

namespace velkor::shell {

// Reads one request value; the caller checks what follows (Reader::finish).
// output_path_explicit is true when the request names its output path.
Result<GenerateRequest> read_generate_request(json::Reader& reader);

Result<ModelKind> read_model_kind(json::Reader& reader);
Result<BackendKind> read_backend_kind(json::Reader& reader);
Result<AceStepLmSize> read_acestep_lm_size(json::Reader& reader);
std::optional<ModelKind> parse_model_variant(std::string_view text);
std::string default_output_path();

// The final success frame's JSON object.
std::string generate_response_json(const GenerateResponse& response);
// {"error":message}
std::string error_frame_json(std::string_view message);

}  // namespace velkor::shell
