/*
 * Rewrites tensor names by ordered patterns and adapts stored tensors to a model's layout.
 * Renaming works on names alone and finishes before lookup, while adapters act on one matched
 * tensor at a time. An adapter changes the declared shape at once but wraps the data in a function
 * that runs only when it is loaded.
 */
#include "weights/remap.h"

#include "common/pcre2.h"

#include "weights/convert.h"

namespace velkor::weights {

// Rules are held as shared pointers to const, so copies of a remapper share the compiled patterns.
struct KeyRemapper::Rule {
  std::string pattern;
  std::string replacement;
  Pcre2Pattern code;
};

KeyRemapper::KeyRemapper() = default;

Status KeyRemapper::add_rule(std::string_view pattern, std::string replacement) {
  // DOLLAR_ENDONLY: "$" must not match before a final line feed of a name.
  auto code = Pcre2Pattern::compile(pattern, {.dollar_end_only = true, .jit = false});
  if (!code) return fail("{} in pattern {}", code.error().message(), pattern);
  auto rule = std::make_shared<Rule>();
  rule->pattern = std::string(pattern);
  rule->replacement = std::move(replacement);
  rule->code = std::move(*code);
  rules_.push_back(std::move(rule));
  return ok();
}

// Stops at the first rule that does not compile, and then returns no remapper at all.
Result<KeyRemapper> KeyRemapper::from_rules(const std::vector<std::pair<std::string, std::string>>& rules) {
  KeyRemapper out;
  for (const auto& [p, r] : rules) VELKOR_CHECK(out.add_rule(p, r));
  return out;
}

namespace {

// "$1", "${12}" are groups, "$$" is a dollar; anything else is copied.
void expand(std::string& out, std::string_view repl, std::string_view subject, const Pcre2Match& m) {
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
    // At most six digits are read, so the index cannot overflow; a seventh digit is copied as
    // ordinary text.
    size_t index = 0;
    while (k < repl.size() && repl[k] >= '0' && repl[k] <= '9' && k - j < 6) index = index * 10 + (repl[k++] - '0');
    // Not a group reference after all, as in "$x" or "${1": the dollar is copied and the following
    // characters go through the loop as usual.
    if (k == j || (braced && (k >= repl.size() || repl[k] != '}'))) {
      out.push_back(c);
      continue;
    }
    // A group that does not exist or took no part in the match expands to nothing.
    if (index < static_cast<size_t>(m.groups()) && m.has(int(index)))
      out.append(subject.substr(m.begin(int(index)), m.end(int(index)) - m.begin(int(index))));
    // Stops on the last character consumed, because the loop adds one more. For "${12}" at 0, k is
    // 4, the brace; for "$12" k is 3, so i becomes 2.
    i = braced ? k : k - 1;
  }
}

}  // namespace

// Only the first match is replaced, and the result is not passed to later rules. With "^a\.(.*)$"
// and "b.$1", "a.w" becomes "b.w".
std::string KeyRemapper::remap(std::string_view name) const {
  for (const auto& rule : rules_) {
    auto m = rule->code.find(name, 0);
    if (m && *m) {
      const Pcre2Match& match = **m;
      std::string out(name.substr(0, match.begin()));
      expand(out, rule->replacement, name, match);
      out.append(name.substr(match.end()));
      return out;
    }
  }
  return std::string(name);
}

TensorSnapshot derive_snapshot(const TensorSnapshot& inner, ElementType dtype, std::vector<uint64_t> shape,
                               std::function<Result<TensorData>(TensorData)> fn) {
  TensorSnapshot out = inner;
  out.dtype = dtype;
  out.shape = std::move(shape);
  out.element_bytes = element_size(dtype).value_or(0);
  // The inner snapshot is captured by value, so derived snapshots can be stacked: each load runs
  // the innermost source first and then the functions outwards.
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
    // The swapped shape must agree with what the transposition yields, since the import compares
    // the two after loading.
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
