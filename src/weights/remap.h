// Key remapping (ordered regular-expression rules) and the chain of tensor adapters
// that fits a checkpoint's tensors to a model's parameters.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "weights/snapshot.h"

namespace velkor::weights {

// Ordered rules (pattern, replacement). A name is rewritten by the first rule whose
// pattern matches it ("$1", "${1}" in the replacement are its groups, "$$" a
// dollar); a name that no rule matches is kept. Patterns are PCRE2; "$" matches at
// the very end only (never before a trailing line feed). Rules are meant to be
// anchored ("^...$"): a rule that matches part of a name rewrites only that part.
class KeyRemapper {
 public:
  KeyRemapper();
  // Compiles and appends a rule; fails with the compiler's message
  // ("{message} at offset {n} in pattern {pattern}").
  Status add_rule(std::string_view pattern, std::string replacement);
  static Result<KeyRemapper> from_rules(const std::vector<std::pair<std::string, std::string>>& rules);

  std::string remap(std::string_view name) const;
  bool empty() const { return rules_.empty(); }

  struct Rule;

 private:
  std::vector<std::shared_ptr<const Rule>> rules_;
};

// Where a parameter sits: the record that owns it, its field name, its full path.
struct ParamContext {
  std::string_view record_name;
  std::string_view field;
  std::string_view path;
};

// Maps a stored tensor to what a parameter takes (a transposed weight, another
// element type). Data changes happen lazily, when the snapshot's data is produced.
class TensorAdapter {
 public:
  virtual ~TensorAdapter() = default;
  virtual Result<TensorSnapshot> adapt(TensorSnapshot snapshot, const ParamContext& param) const = 0;
  // Another field name under which to look the parameter up (e.g. "weight" for a
  // norm's "gamma"); none by default.
  virtual std::optional<std::string> alternative_name(const ParamContext& /*param*/) const { return std::nullopt; }
  virtual std::shared_ptr<TensorAdapter> clone() const = 0;
};

using AdapterChain = std::vector<std::shared_ptr<const TensorAdapter>>;

// Checkpoints in the PyTorch layout: a 2-D `weight` of a linear layer (record name
// "Linear" or "Struct:Linear") is transposed, [out, in] -> [in, out]; a norm layer's
// (record name ending in "Norm") `gamma` and `beta` are also found as "weight" and
// "bias".
std::shared_ptr<const TensorAdapter> pytorch_adapter();

// Builds a snapshot whose data is `fn` applied to the data of `inner` (used by
// adapters): path, range and source stay; type and shape are the caller's.
TensorSnapshot derive_snapshot(const TensorSnapshot& inner, ElementType dtype, std::vector<uint64_t> shape,
                               std::function<Result<TensorData>(TensorData)> fn);

}  // namespace velkor::weights
