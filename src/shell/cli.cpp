/*
 * Turns the raw argument list into a GenerateRequest, or into the first error met from left to
 * right. parse_command_line matches help and the two flags itself, hands every other known option
 * and the argument after it to apply_option, and keeps what is left as the positional prompt.
 * Option values are checked one at a time as they arrive, and a repeated option overwrites the
 * earlier value. The prompt is settled only after the loop, because it depends on --decode-only
 * and --lyrics, which may stand anywhere.
 */
#include "shell/cli.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "shell/request_json.h"
#include "shell/text.h"

namespace velkor::shell {

namespace {

// An edit here also changes the byte count that cli.h states for the help text.
constexpr std::string_view kUsage = R"USAGE(
velkor-generate

Usage:
  velkor-generate [options] <prompt-or-lyrics>

Options:
  --model <happy-new-year|RL|acestep-turbo|acestep-sft|text-to-midi|midi-llm>
  --model-dir <path>
  --output <path>
  --inspect
  --backend <cpu|vulkan|metal> Select the runtime backend (default: metal on macOS, vulkan elsewhere)
  --lyrics <text>          Prompt / lyrics (positional argument also accepted)
  --tags <text>            Style tags for HeartMula
  --cfg-scale <float>      CFG scale (1.0=no guidance, 2.0=weak, 6.0=strong)
  --length <int>           HeartMula: output length in milliseconds
  --topk <int>             HeartMula: top-k sampling (default: 50)
  --temperature <float>    HeartMula / MIDI-LLM: sampling temperature (default: 1.0)
  --ode-steps <int>        HeartMula: flow matching steps (5=fast, 10=default, 20=best)
  --decoder-seed <int>     Seed for deterministic HeartCodec decoder latents
  --decode-only            Decode an existing frames JSON instead of generating tokens
  --frames-json <path>     Frames JSON input for --decode-only
  --decode-threads <int>    Number of worker threads for decode-only CPU decoding
  --bpm <float>          ACE-Step / text-to-MIDI / MIDI-LLM: tempo in beats per minute (20-400)
  --key-scale <text>     ACE-Step / text-to-MIDI: musical key, e.g. 'C major' or 'A minor'
  --time-signature <N/D> ACE-Step / text-to-MIDI / MIDI-LLM: time signature, e.g. '4/4' or '6/8'
  --acestep-lm <0.6B|1.7B|4B>
  --midi-length <float>  Text-to-MIDI: output length in seconds (default: 10)
  --midi-seed <int>      Text-to-MIDI / MIDI-LLM: seed for deterministic output
  --midi-max-tokens <int> MIDI-LLM: maximum music tokens to generate (default: 1024)
  --midi-top-p <float>   MIDI-LLM: top-p nucleus-sampling threshold (default: 0.98)
  -h, --help
)USAGE";

}  // namespace

std::string_view usage_text() { return kUsage.substr(1); }  // drop the literal's leading line feed

// Help travels as an error whose message is the whole usage text, which stops parsing through the
// same path as a bad argument.
Error usage_error() { return Error(std::string(usage_text())); }

namespace {

Error non_utf8_arguments_error() { return Error("arguments must be valid UTF-8"); }
Error non_utf8_option_error(std::string_view name) { return Error(fmt::format("{} value must be valid UTF-8", name)); }

// Only a is folded to lower case, and only for ASCII letters, so b must already be lower case:
// ("INF", "inf") matches, ("inf", "INF") does not.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decimal float (or inf / infinity / nan in any case) rounded to the nearest f32.
std::optional<float> parse_float(std::string_view s) {
  // The grammar is checked by hand because strtof alone would also take leading white space,
  // hexadecimal floats and trailing text. The sign is stripped from body only; s keeps it for the
  // final conversion.
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity"))
    return negative ? -INFINITY : INFINITY;
  if (iequals(body, "nan")) return negative ? -NAN : NAN;
  // digits counts both sides of the point together, so "5." and ".5" pass while "." and an empty
  // string fail.
  size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // The text is plain decimal by now; strtof rounds correctly (overflow to infinity).
  std::string text(s);
  errno = 0;
  // The copy in text supplies the terminating zero that strtof needs and a string_view does not
  // promise. A value such as "1e50" comes back as infinity, so a caller that needs a finite number
  // has to test for it.
  float v = std::strtof(text.c_str(), nullptr);
  return v;
}

// isfinite turns away NaN and both infinities; negative zero passes because it compares equal to
// zero.
bool finite_non_negative(float v) { return std::isfinite(v) && v >= 0.0f; }

// Model, Backend and AceStepLm select their own case in apply_option, and Path exempts a value
// from the UTF-8 check. The other value options are told apart by name.
enum class Kind { Flag, Text, Path, Integer, Float, Model, Backend, AceStepLm, Help };

struct OptionInfo {
  std::string_view name;  // without the dashes
  Kind kind;
};

// A new entry that takes a value also needs a branch in apply_option: a name without one would be
// accepted and its value dropped, since the chain there ends in ok().
constexpr OptionInfo kOptions[] = {
    {"model", Kind::Model},           {"model-dir", Kind::Path},        {"output", Kind::Path},
    {"inspect", Kind::Flag},          {"backend", Kind::Backend},       {"lyrics", Kind::Text},
    {"tags", Kind::Text},             {"cfg-scale", Kind::Float},       {"length", Kind::Integer},
    {"topk", Kind::Integer},          {"temperature", Kind::Float},     {"ode-steps", Kind::Integer},
    {"decoder-seed", Kind::Integer},  {"decode-only", Kind::Flag},      {"frames-json", Kind::Path},
    {"decode-threads", Kind::Integer}, {"bpm", Kind::Float},            {"key-scale", Kind::Text},
    {"time-signature", Kind::Text},   {"acestep-lm", Kind::AceStepLm},  {"midi-length", Kind::Float},
    {"midi-seed", Kind::Integer},     {"midi-max-tokens", Kind::Integer}, {"midi-top-p", Kind::Float},
};

// Names must match exactly, so "--topk=5" finds nothing and the caller treats it as a positional
// argument. The size test keeps a bare "--" out. The returned pointer refers to the static table
// and stays valid.
const OptionInfo* find_option(std::string_view arg) {
  if (arg.size() < 3 || arg.substr(0, 2) != "--") return nullptr;
  for (const OptionInfo& o : kOptions)
    if (arg.substr(2) == o.name) return &o;
  return nullptr;
}

// Stores a parsed value into its field and makes the option's own check.
Status apply_option(const OptionInfo& o, const std::string& value, GenerateRequest& req,
                    std::optional<std::string>& lyrics) {
  const std::string_view name = o.name;
  // The two lambdas turn a failed parse into a message that names the option; range checks stay in
  // the branches because the limits differ.
  auto integer = [&]() -> Result<uint64_t> {
    auto v = parse_unsigned_decimal(value, UINT64_MAX);
    if (!v) return fail("{} must be a whole number", name);
    return *v;
  };
  auto number = [&]() -> Result<float> {
    auto v = parse_float(value);
    if (!v) return fail("{} must be a number", name);
    return *v;
  };
  switch (o.kind) {
    case Kind::Model: {
      auto m = parse_model_variant(value);
      if (!m)
        return fail("unsupported model '{}', expected one of: happy-new-year, RL, acestep-turbo, acestep-sft, text-to-midi, midi-llm",
                    value);
      req.model = *m;
      return ok();
    }
    case Kind::Backend:
      if (value == "cpu") req.backend = BackendKind::Cpu;
      else if (value == "vulkan") req.backend = BackendKind::Vulkan;
      else if (value == "metal") req.backend = BackendKind::Metal;
      else return fail("unsupported backend '{}', expected one of: cpu, vulkan, metal", value);
      return ok();
    case Kind::AceStepLm: {
      VELKOR_TRY(lm, parse_acestep_lm(value));
      req.acestep_lm = lm;
      return ok();
    }
    // The remaining kinds go on to the chain of names below.
    default: break;
  }
  if (name == "model-dir") req.model_dir = value;
  else if (name == "output") {
    req.output_path = value;
    // Records that the path came from the user, which the path alone could not show if it equals a
    // default.
    req.output_path_explicit = true;
  } else if (name == "frames-json") req.frames_json = value;
  else if (name == "lyrics") lyrics = value;
  else if (name == "tags") req.tags = value;
  else if (name == "key-scale") req.key_scale = value;
  else if (name == "time-signature") req.time_signature = value;
  else if (name == "cfg-scale") {
    VELKOR_TRY(v, number());
    if (!finite_non_negative(v)) return fail("cfg-scale must be a finite non-negative number");
    req.cfg_scale = v;
  } else if (name == "temperature") {
    VELKOR_TRY(v, number());
    if (!finite_non_negative(v)) return fail("temperature must be a finite non-negative number");
    req.temperature = v;
  } else if (name == "bpm") {
    VELKOR_TRY(v, number());
    req.bpm = v;
  } else if (name == "midi-length") {
    VELKOR_TRY(v, number());
    // Zero is refused here, unlike for cfg-scale and temperature, where it passes.
    if (!(std::isfinite(v) && v > 0.0f)) return fail("midi-length must be a positive finite number");
    req.midi_length_seconds = v;
  } else if (name == "midi-top-p") {
    VELKOR_TRY(v, number());
    // Both ends are allowed: 0 and 1 pass, 1.01 and NaN fail.
    if (!(std::isfinite(v) && v >= 0.0f && v <= 1.0f)) return fail("midi-top-p must be between 0 and 1");
    req.midi_top_p = v;
  } else if (name == "length") {
    VELKOR_TRY(v, integer());
    req.length = v;
  } else if (name == "topk") {
    VELKOR_TRY(v, integer());
    if (v == 0) return fail("topk must be greater than zero");
    req.topk = v;
  } else if (name == "ode-steps") {
    VELKOR_TRY(v, integer());
    // v is unsigned, so the lower test catches just 0; 1 and 50 are both accepted.
    if (v < 1 || v > 50) return fail("ode-steps must be between 1 and 50");
    req.ode_steps = v;
  } else if (name == "decoder-seed") {
    VELKOR_TRY(v, integer());
    req.decoder_seed = v;
  } else if (name == "decode-threads") {
    VELKOR_TRY(v, integer());
    req.decode_threads = v;
  } else if (name == "midi-seed") {
    VELKOR_TRY(v, integer());
    req.midi_seed = v;
  } else if (name == "midi-max-tokens") {
    VELKOR_TRY(v, integer());
    if (v == 0) return fail("midi-max-tokens must be greater than zero");
    req.midi_max_tokens = v;
  }
  return ok();
}

}  // namespace

Result<AceStepLmSize> parse_acestep_lm(std::string_view text) {
  if (text == "0.6B" || text == "0.6b") return AceStepLmSize::Lm0_6B;
  if (text == "1.7B" || text == "1.7b") return AceStepLmSize::Lm1_7B;
  if (text == "4B" || text == "4b") return AceStepLmSize::Lm4B;
  return fail("unsupported --acestep-lm '{}', expected one of: 0.6B, 1.7B, 4B", text);
}

Result<GenerateRequest> parse_command_line(const std::vector<std::string>& args) {
  GenerateRequest req;
  std::optional<std::string> positional;
  // Kept apart from the positional text so that the choice between them does not depend on
  // argument order.
  std::optional<std::string> lyrics;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!is_valid_utf8(arg)) return fail(non_utf8_arguments_error());
    // Help counts only where an option or prompt is expected: in "--tags --help" the second word
    // is the tag text. An error in an earlier argument is returned before help is seen.
    if (arg == "-h" || arg == "--help") return fail(usage_error());
    if (arg == "--inspect") {
      req.inspect_only = true;
      continue;
    }
    if (arg == "--decode-only") {
      req.decode_only = true;
      continue;
    }
    const OptionInfo* o = find_option(arg);
    if (o == nullptr) {
      // A misspelled option also lands here: it becomes the prompt if it comes first, and this
      // error if a prompt was already given.
      if (positional) return fail("expected exactly one positional argument: the prompt");
      positional = arg;
      continue;
    }
    if (i + 1 >= args.size()) return fail("missing value after --{}", o->name);
    // Whatever follows is taken as the value, even if it starts with dashes: "--output --inspect"
    // writes to a path named "--inspect". The increment keeps the loop from reading the value
    // again as an argument.
    const std::string& value = args[++i];
    // Paths pass as raw bytes because file names on POSIX systems need not be UTF-8.
    if (o->kind != Kind::Path && !is_valid_utf8(value)) return fail(non_utf8_option_error(o->name));
    VELKOR_CHECK(apply_option(*o, value, req, lyrics));
  }
  // Decoding needs no prompt, so an absent one becomes an empty string, and text from --lyrics is
  // not used.
  if (req.decode_only) {
    req.prompt = positional ? std::string(trim_white_space(*positional)) : std::string();
    return req;
  }
  // --lyrics wins over the positional argument when both are given. It wins even when empty, so an
  // empty --lyrics leads to the error below and does not fall back to the positional text.
  const std::optional<std::string>& source = lyrics ? lyrics : positional;
  if (!source) return fail("missing prompt argument; provide a positional argument or --lyrics");
  req.prompt = std::string(trim_white_space(*source));
  // Tested after trimming, so a prompt of nothing but white space is refused too.
  if (req.prompt.empty()) return fail("prompt argument cannot be empty");
  return req;
}

}  // namespace velkor::shell
