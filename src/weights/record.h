// Module records: a model declares its tree of parameters by path, and a weight
// store is applied to it.
//
// A model offers a walk over its fields in declaration order:
//
//   void visit(RecordWalk& w, Linear& l) {
//     w.param("Struct:Linear", "weight", {{l.d_out, l.d_in}, kFloatTypes}, sink_for(l.weight));
//   }
//   w.field("Struct:Model", "backbone", [&] { visit(w, m.backbone); });
//   w.list("Struct:Transformer", "layers", layers.size(), [&](size_t i) { visit(w, layers[i]); });
//
// Tensor paths join field names with "." (list elements by their decimal index).
// Applying a store matches each parameter with the stored tensor of its path and
// reports what was applied, what could not be imported, what was missing and which
// stored tensors no parameter took.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "weights/remap.h"
#include "weights/snapshot.h"

namespace velkor::weights {

// What a parameter takes. A stored type in `accepted` is installed as stored; F16,
// BF16 and Flex32 are widened exactly to F32 when only F32 of the float types is
// accepted. Anything else is an import error, as is another shape.
struct ParamSpec {
  std::vector<uint64_t> shape;
  std::vector<ElementType> accepted;
};

inline const std::vector<ElementType> kF32Only = {ElementType::F32};
inline const std::vector<ElementType> kFloatTypes = {ElementType::F32, ElementType::F16, ElementType::BF16};

// Installs the data (its shape and type already checked against the declaration) in the parameter.
using ParamSink = std::function<Status(TensorData data)>;

struct ParamEntry {
  std::string path;
  std::string prefix;  // path without the field name (with the trailing ".")
  std::string record_name;
  std::string field;
  ParamSpec spec;
  ParamSink sink;
};

class RecordWalk {
 public:
  // Field `name` of record `record_name`: the path grows by `name` inside `body`.
  template <typename F>
  void field(std::string_view record_name, std::string_view name, F&& body) {
    enter(record_name, name);
    body();
    leave();
  }
  // A list field: element i is entered under its decimal index.
  template <typename F>
  void list(std::string_view record_name, std::string_view name, size_t count, F&& body) {
    enter(record_name, name);
    for (size_t i = 0; i < count; ++i) {
      enter("Vec", std::to_string(i));
      body(i);
      leave();
    }
    leave();
  }
  void enter(std::string_view record_name, std::string_view name);
  void leave();
  // A parameter `name` of record `record_name` at the current path.
  void param(std::string_view record_name, std::string_view name, ParamSpec spec, ParamSink sink);

  // The current path ("" at the root).
  std::string path() const;
  const std::vector<ParamEntry>& params() const { return params_; }

 private:
  std::vector<std::string> stack_;
  std::vector<ParamEntry> params_;
};

// Tensors by path, as a reader listed them, with a key remapper and adapters.
class WeightStore {
 public:
  WeightStore() = default;
  // Fails when two tensors share a path.
  static Result<WeightStore> from_snapshots(std::vector<TensorSnapshot> snapshots);
  static Result<WeightStore> open_burnpack(const std::string& path);
  static Result<WeightStore> open_safetensors(const std::string& path);

  // Renames every tensor by the remapper (the snapshot's path becomes the new name).
  // Two tensors renamed to one path are an error.
  Status remap(const KeyRemapper& remapper);
  void set_adapters(AdapterChain adapters) { adapters_ = std::move(adapters); }
  const AdapterChain& adapters() const { return adapters_; }

  const TensorSnapshot* find(std::string_view path) const;
  const std::map<std::string, TensorSnapshot, std::less<>>& tensors() const { return tensors_; }

 private:
  std::map<std::string, TensorSnapshot, std::less<>> tensors_;
  AdapterChain adapters_;
};

struct ImportError {
  std::string path;
  std::string message;
};

struct ApplyReport {
  std::vector<std::string> applied;    // walk order
  std::vector<ImportError> errors;     // walk order
  std::vector<std::string> missing;    // walk order
  std::vector<std::string> unused;     // by path
};

struct ApplyOptions {
  bool validate = true;         // import errors fail the apply
  bool allow_partial = false;   // missing parameters fail the apply unless set
  bool prefer_view = true;      // zero-copy where type and alignment allow
};

// "[a: msg, b: msg]" and "[a, b]".
std::string format_import_errors(const std::vector<ImportError>& errors);
std::string format_paths(const std::vector<std::string>& paths);

// Applies the store to every parameter of the walk. Import errors are checked
// first: "Validation error: Import errors: [...]", then "Validation error: Missing
// tensors: [...]"; unused tensors are never a failure.
Result<ApplyReport> apply(const WeightStore& store, const RecordWalk& walk, const ApplyOptions& options = {});

// The report without failing on anything.
ApplyReport apply_report(const WeightStore& store, const RecordWalk& walk, const ApplyOptions& options = {});

// Wraps an error of the weight reader in a loader's context message.
inline Error store_error_context(Error cause, std::string message) { return std::move(cause).context(std::move(message)); }

}  // namespace velkor::weights
