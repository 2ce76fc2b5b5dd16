#include "weights/remap.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "weights/convert.h"

namespace velkor::weights {

struct KeyRemapper::Rule {
  std::string pattern;
  std::string replacement;
  pcre2_code* code = nullptr;
  ~Rule() {
    if (code) pcre2_code_free(code);
  }
};

KeyRemapper::KeyRemapper() = default;

Status KeyRemapper::add_rule(std::string_view pattern, std::string replacement) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  // DOLLAR_ENDONLY: "$" must not match before a final line feed of a name.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_DOLLAR_ENDONLY, &err, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    return fail("{} at offset {} in pattern {}", reinterpret_cast<const char*>(buf), offset, pattern);
  }
  auto rule = std::make_shared<Rule>();
  rule->pattern = std::string(pattern);
  rule->replacement = std::move(replacement);
  rule->code = code;
  rules_.push_back(std::move(rule));
  return ok();
}

Result<KeyRemapper> KeyRemapper::from_rules(const std::vector<std::pair<std::string, std::string>>& rules) {
  KeyRemapper out;
  for (const auto& [p, r] : rules) VELKOR_CHECK(out.add_rule(p, r));
  return out;
}

namespace {

// "$1", "${12}" are groups, "$$" is a dollar; anything else is copied.
void expand(std::string& out, std::string_view repl, std::string_view subject, const PCRE2_SIZE* ov, int groups) {
  for (size_t i = 0; i < repl.size(); ++i) {
    char c = repl[i];
    if (c != '$' || i + 1 == repl.size()) {
      out.push_back(c);
      continue;
    }
    char n = repl[i + 1];
    if (n == '$') {
      out.push_back('$');
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool braced = n == '{';
    if (braced) ++j;
    size_t k = j;
    size_t index = 0;
    while (k < repl.size() && repl[k] >= '0' && repl[k] <= '9' && k - j < 6) index = index * 10 + (repl[k++] - '0');
    if (k == j || (braced && (k >= repl.size() || repl[k] != '}'))) {
      out.push_back(c);
      continue;
    }
    if (index < static_cast<size_t>(groups) && ov[2 * index] != PCRE2_UNSET)
      out.append(subject.substr(ov[2 * index], ov[2 * index + 1] - ov[2 * index]));
    i = braced ? k : k - 1;
  }
}

}  // namespace

std::string KeyRemapper::remap(std::string_view name) const {
  for (const auto& rule : rules_) {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(rule->code, nullptr);
    if (md == nullptr) continue;
    int rc = pcre2_match(rule->code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, md, nullptr);
    if (rc > 0) {
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      std::string out(name.substr(0, ov[0]));
      expand(out, rule->replacement, name, ov, rc);
      out.append(name.substr(ov[1]));
      pcre2_match_data_free(md);
      return out;
    }
    pcre2_match_data_free(md);
  }
  return std::string(name);
}

TensorSnapshot derive_snapshot(const TensorSnapshot& inner, ElementType dtype, std::vector<uint64_t> shape,
                               std::function<Result<TensorData>(TensorData)> fn) {
  TensorSnapshot out = inner;
  out.dtype = dtype;
  out.shape = std::move(shape);
  out.element_bytes = element_size(dtype).value_or(0);
  out.produce = [inner, fn = std::move(fn)](bool prefer_view) -> Result<TensorData> {
    VELKOR_TRY(data, inner.load(prefer_view));
    return fn(std::move(data));
  };
  return out;
}

namespace {

bool is_linear(std::string_view record) { return record == "Linear" || record == "Struct:Linear"; }

bool is_norm(std::string_view record) {
  return record.size() >= 4 && record.substr(record.size() - 4) == "Norm";
}

class PyTorchAdapter final : public TensorAdapter {
 public:
  Result<TensorSnapshot> adapt(TensorSnapshot s, const ParamContext& p) const override {
    if (!is_linear(p.record_name) || p.field != "weight" || s.shape.size() != 2) return s;
    std::vector<uint64_t> shape = {s.shape[1], s.shape[0]};
    ElementType dt = s.dtype;
    return derive_snapshot(s, dt, std::move(shape), [](TensorData d) { return transpose_2d(d); });
  }
  std::optional<std::string> alternative_name(const ParamContext& p) const override {
    if (!is_norm(p.record_name)) return std::nullopt;
    if (p.field == "gamma") return std::string("weight");
    if (p.field == "beta") return std::string("bias");
    return std::nullopt;
  }
  std::shared_ptr<TensorAdapter> clone() const override { return std::make_shared<PyTorchAdapter>(); }
};

}  // namespace

std::shared_ptr<const TensorAdapter> pytorch_adapter() { return std::make_shared<PyTorchAdapter>(); }

}  // namespace velkor::weights
