/*
 * Turns a JSON request into a GenerateRequest and writes the success and error objects as JSON
 * text. Reading is table-driven: read_request_record starts from the defaults and hands the record
 * table to json::read_record, which calls back into read_field with a field index for the value to
 * store. The key table, the Field enumerators and the switch therefore have to agree on the
 * numbering. Enumerations work the same way, as the position of a text in its table is cast to the
 * enum value. The writers build their objects by plain appending and share no state with the
 * reading side.
 */
#include "shell/request_json.h"

#include <array>

#include "common/json_writer.h"

namespace velkor::shell {

namespace {

constexpr std::string_view kStructName = "struct GenerateRequest";

// Field keys in declaration order (also the order of the array form).
constexpr std::array<std::string_view, 25> kFields = {
    "model",         "prompt",        "model_dir",      "output_path",  "inspect_only",
    "backend",       "cfg_scale",     "length",         "ode_steps",    "lyrics",
    "tags",          "topk",          "temperature",    "decode_only",  "frames_json",
    "decode_threads", "decoder_seed", "bpm",            "key_scale",    "time_signature",
    "acestep_lm",    "midi_length_seconds", "midi_seed", "midi_max_tokens", "midi_top_p",
};
// Each enumerator is the index of its key in kFields, so kPrompt is 1 and kLength is 7. Add or
// move a field in both places at once, or values land in the wrong member.
enum Field : size_t {
  kModel, kPrompt, kModelDir, kOutputPath, kInspectOnly, kBackend, kCfgScale, kLength,
  kOdeSteps, kLyrics, kTags, kTopk, kTemperature, kDecodeOnly, kFramesJson, kDecodeThreads,
  kDecoderSeed, kBpm, kKeyScale, kTimeSignature, kAcestepLm, kMidiLengthSeconds, kMidiSeed,
  kMidiMaxTokens, kMidiTopP,
};

// The order must match the numeric values of ModelKind, because the index found here is cast
// straight to the enum: "acestep-sft" sits at index 3, which is AceStepSft. The two tables below
// depend on BackendKind and AceStepLmSize in the same way.
constexpr std::array<std::string_view, 6> kModelTexts = {"happy-new-year", "RL", "acestep-turbo",
                                                         "acestep-sft", "text-to-midi", "midi-llm"};
constexpr std::array<std::string_view, 3> kBackendTexts = {"cpu", "vulkan", "metal"};
constexpr std::array<std::string_view, 3> kLmTexts = {"0.6B", "1.7B", "4B"};

// `expected` is passed on to read_string; path fields give "path string" and text fields "a
// string".
Result<std::optional<std::string>> read_optional_string(json::Reader& r, std::string_view expected) {
  return json::read_optional(r, [&] { return r.read_string(expected); });
}

// Reads the value of field `f` into `req`.
Status read_field(json::Reader& r, size_t f, GenerateRequest& req) {
  // Each case has its own braces because each declares a `v`. A new Field needs a case here too:
  // without one it falls to the default branch, which leaves `req` unchanged and still returns ok.
  switch (f) {
    case kModel: { VELKOR_TRY(v, read_model_kind(r)); req.model = v; break; }
    case kPrompt: { VELKOR_TRY(v, r.read_string()); req.prompt = std::move(v); break; }
    case kModelDir: { VELKOR_TRY(v, read_optional_string(r, "path string")); req.model_dir = std::move(v); break; }
    case kOutputPath: { VELKOR_TRY(v, r.read_string("path string")); req.output_path = std::move(v); break; }
    case kInspectOnly: { VELKOR_TRY(v, r.read_bool()); req.inspect_only = v; break; }
    case kBackend: { VELKOR_TRY(v, read_backend_kind(r)); req.backend = v; break; }
    case kCfgScale: { VELKOR_TRY(v, r.read_f32()); req.cfg_scale = v; break; }
    case kLength: { VELKOR_TRY(v, r.read_u64()); req.length = v; break; }
    case kOdeSteps: { VELKOR_TRY(v, r.read_u64()); req.ode_steps = v; break; }
    case kLyrics: { VELKOR_TRY(v, read_optional_string(r, "a string")); req.lyrics = std::move(v); break; }
    case kTags: { VELKOR_TRY(v, read_optional_string(r, "a string")); req.tags = std::move(v); break; }
    case kTopk: { VELKOR_TRY(v, r.read_u64()); req.topk = v; break; }
    case kTemperature: { VELKOR_TRY(v, r.read_f32()); req.temperature = v; break; }
    case kDecodeOnly: { VELKOR_TRY(v, r.read_bool()); req.decode_only = v; break; }
    case kFramesJson: { VELKOR_TRY(v, read_optional_string(r, "path string")); req.frames_json = std::move(v); break; }
    case kDecodeThreads: {
      // The read is passed as a lambda so that read_optional decides whether a number is read.
      VELKOR_TRY(v, json::read_optional(r, [&] { return r.read_u64(); }));
      req.decode_threads = v;
      break;
    }
    case kDecoderSeed: { VELKOR_TRY(v, r.read_u64()); req.decoder_seed = v; break; }
    case kBpm: {
      VELKOR_TRY(v, json::read_optional(r, [&] { return r.read_f32(); }));
      req.bpm = v;
      break;
    }
    case kKeyScale: { VELKOR_TRY(v, read_optional_string(r, "a string")); req.key_scale = std::move(v); break; }
    case kTimeSignature: { VELKOR_TRY(v, read_optional_string(r, "a string")); req.time_signature = std::move(v); break; }
    case kAcestepLm: { VELKOR_TRY(v, read_acestep_lm_size(r)); req.acestep_lm = v; break; }
    case kMidiLengthSeconds: { VELKOR_TRY(v, r.read_f32()); req.midi_length_seconds = v; break; }
    case kMidiSeed: { VELKOR_TRY(v, r.read_u64()); req.midi_seed = v; break; }
    case kMidiMaxTokens: { VELKOR_TRY(v, r.read_u64()); req.midi_max_tokens = v; break; }
    case kMidiTopP: { VELKOR_TRY(v, r.read_f32()); req.midi_top_p = v; break; }
    default: break;
  }
  return ok();
}

// Values for keys the request leaves out, such as topk 50 and ode_steps 10, come from the member
// initialisers of GenerateRequest.
GenerateRequest json_defaults() {
  GenerateRequest req;
  req.output_path = default_output_path();
  req.output_path_explicit = false;
  return req;
}

// Only these four keys are marked required; any other may be absent and then keeps its default, so
// a request without "model" runs as HappyNewYear.
constexpr std::array<size_t, 4> kRequired = {kPrompt, kBackend, kCfgScale, kLength};
constexpr std::array<std::string_view, 2> kLengthAliases = {"max_audio_length_ms", "seconds_total"};

// Built at compile time in three passes: all fields start as optional, the required ones are
// switched on by index, then "length" gets its alternative keys. Entry 1 thus ends as "prompt",
// required, and entry 2 as "model_dir", optional.
constexpr std::array<json::RecordField, kFields.size()> record_fields() {
  std::array<json::RecordField, kFields.size()> out{};
  for (size_t f = 0; f < kFields.size(); ++f) out[f] = {kFields[f], false};
  for (size_t f : kRequired) out[f].required = true;
  out[kLength].aliases = kLengthAliases;
  return out;
}
constexpr std::array<json::RecordField, kFields.size()> kRecordFields = record_fields();

Result<GenerateRequest> read_request_record(json::Reader& r) {
  GenerateRequest req = json_defaults();
  // The callback fills the local `req` by reference, so a failure partway returns the error and
  // the partly filled record is dropped.
  VELKOR_TRY(seen, json::read_record(r, kStructName, kRecordFields, [&](size_t f) { return read_field(r, f, req); }));
  // A host that names its output path chose it.
  req.output_path_explicit = seen.seen(kOutputPath);
  return req;
}

}  // namespace

std::string default_output_path() { return "output.wav"; }

std::optional<ModelKind> parse_model_variant(std::string_view text) {
  // The match is exact and case-sensitive: "RL" gives index 1, while "rl" gives nullopt.
  for (size_t i = 0; i < kModelTexts.size(); ++i)
    if (kModelTexts[i] == text) return static_cast<ModelKind>(i);
  return std::nullopt;
}

Result<ModelKind> read_model_kind(json::Reader& r) {
  VELKOR_TRY(i, r.read_unit_variant(kModelTexts));
  return static_cast<ModelKind>(i);
}

Result<BackendKind> read_backend_kind(json::Reader& r) {
  VELKOR_TRY(i, r.read_unit_variant(kBackendTexts));
  return static_cast<BackendKind>(i);
}

Result<AceStepLmSize> read_acestep_lm_size(json::Reader& r) {
  VELKOR_TRY(i, r.read_unit_variant(kLmTexts));
  return static_cast<AceStepLmSize>(i);
}

Result<GenerateRequest> read_generate_request(json::Reader& r) {
  auto c = r.peek();
  // Input with no value at all is reported here, before any record parsing starts.
  if (!c) return fail(r.error("EOF while parsing a value"));
  return read_request_record(r);
}

std::string generate_response_json(const GenerateResponse& resp) {
  std::string out;
  out.reserve(128);
  // Each later key literal carries its own leading comma, so a field added in the middle must
  // bring one and a new first field must not.
  out += "{\"backend\":";
  // The surrounding literals hold no quotes for the value, so append_string has to supply them.
  json::append_string(out, backend_kind_text(resp.backend));
  out += ",\"channels\":";
  json::append_u64(out, resp.channels);
  out += ",\"frames\":";
  json::append_u64(out, resp.frames);
  out += ",\"guidance_scale\":";
  json::append_f32(out, resp.guidance_scale);
  out += ",\"prompt_tokens\":";
  // The one signed count in the record, hence append_i64.
  json::append_i64(out, resp.prompt_tokens);
  out += ",\"sample_rate_hz\":";
  json::append_u64(out, resp.sample_rate_hz);
  out += ",\"length\":";
  json::append_u64(out, resp.length);
  out += ",\"steps\":";
  json::append_u64(out, resp.steps);
  out += '}';
  return out;
}

// Gives the bare object without a length prefix; write_ipc_frame puts that in front of a payload.
std::string error_frame_json(std::string_view message) {
  std::string out;
  out.reserve(128);
  out += "{\"error\":";
  json::append_string(out, message);
  out += '}';
  return out;
}

}  // namespace velkor::shell
