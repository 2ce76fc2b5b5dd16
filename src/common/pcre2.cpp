#include "common/pcre2.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace velkor {

struct Pcre2Pattern::Code {
  pcre2_code* code = nullptr;
  bool jit = false;
  uint32_t pairs = 1;  // ovector pairs a match needs
  ~Code() {
    if (code) pcre2_code_free(code);
  }
};

namespace {

// Match data and a JIT stack large enough for long pieces of tokenizer text,
// one set per thread.
struct MatchState {
  pcre2_match_data* md = nullptr;
  uint32_t pairs = 0;
  pcre2_jit_stack* stack = nullptr;
  pcre2_match_context* ctx = nullptr;
  MatchState() {
    stack = pcre2_jit_stack_create(32 * 1024, 64 * 1024 * 1024, nullptr);
    ctx = pcre2_match_context_create(nullptr);
    if (ctx && stack) pcre2_jit_stack_assign(ctx, nullptr, stack);
    reserve(64);
  }
  ~MatchState() {
    if (md) pcre2_match_data_free(md);
    if (ctx) pcre2_match_context_free(ctx);
    if (stack) pcre2_jit_stack_free(stack);
  }
  bool reserve(uint32_t want) {
    if (md && pairs >= want) return true;
    if (md) pcre2_match_data_free(md);
    md = pcre2_match_data_create(want, nullptr);
    pairs = md ? want : 0;
    return md != nullptr;
  }
};

MatchState& match_state() {
  thread_local MatchState state;
  return state;
}

}  // namespace

std::string pcre2_error_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "unknown regular expression error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool Pcre2Match::has(int i) const { return i < groups_ && ov_[2 * i] != PCRE2_UNSET; }

Result<Pcre2Pattern> Pcre2Pattern::compile(std::string_view pattern, const Pcre2CompileOptions& options) {
  uint32_t flags = 0;
  if (options.utf) flags |= PCRE2_UTF;
  if (options.ucp) flags |= PCRE2_UCP;
  if (options.utf && !options.check_pattern_utf) flags |= PCRE2_NO_UTF_CHECK;
  if (options.dollar_end_only) flags |= PCRE2_DOLLAR_ENDONLY;
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &offset, nullptr);
  if (!code) return fail("{} at offset {}", pcre2_error_message(err), offset);
  auto c = std::make_shared<Code>();
  c->code = code;
  uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  c->pairs = captures + 1;
  // Optional speed-up; the interpreter is the fallback.
  c->jit = options.jit && pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  Pcre2Pattern p;
  p.code_ = std::move(c);
  return p;
}

Result<std::optional<Pcre2Match>> Pcre2Pattern::find(std::string_view subject, size_t start, bool check_utf) const {
  if (!code_) return fail("no regular expression was compiled");
  MatchState& st = match_state();
  if (!st.reserve(code_->pairs)) return fail("out of memory for regular expression matching");
  const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  // The JIT entry skips every check, so a subject still to be checked goes the
  // general way (which uses the JIT code too).
  int rc = code_->jit && !check_utf
               ? pcre2_jit_match(code_->code, s, subject.size(), start, 0, st.md, st.ctx)
               : pcre2_match(code_->code, s, subject.size(), start, check_utf ? 0 : PCRE2_NO_UTF_CHECK, st.md, st.ctx);
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<Pcre2Match>();
  if (rc < 0) return fail(pcre2_error_message(rc));
  // rc == 0 cannot happen: the match data holds every group.
  return std::optional<Pcre2Match>(Pcre2Match(pcre2_get_ovector_pointer(st.md), rc));
}

}  // namespace velkor
