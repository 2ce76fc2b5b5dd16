/*
 * Collects a model's parameters by dotted path, holds a checkpoint's tensors by path, and joins
 * the two. The walk must be finished before a store is applied, because applying reads the list of
 * entries it built. Any remapping of the store must also come first, since lookups use the names
 * held at that moment. Each match then passes through the adapters, the shape and type checks, the
 * load and finally the parameter's sink. One parameter's failure is recorded and the next one is
 * still tried.
 */
#include "weights/record.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "weights/burnpack.h"
#include "weights/convert.h"
#include "weights/safetensors.h"

namespace velkor::weights {

void RecordWalk::enter(std::string_view /*record_name*/, std::string_view name) { stack_.emplace_back(name); }

// An extra call at the root does nothing, so the stack never underflows.
void RecordWalk::leave() {
  if (!stack_.empty()) stack_.pop_back();
}

std::string RecordWalk::path() const { return fmt::format("{}", fmt::join(stack_, ".")); }

void RecordWalk::param(std::string_view record_name, std::string_view name, ParamSpec spec, ParamSink sink) {
  ParamEntry e;
  e.prefix = path();
  // The dot is added only below the root: "weight" at the root keeps an empty prefix, while inside
  // "backbone" it gets "backbone." and the path "backbone.weight".
  if (!e.prefix.empty()) e.prefix += '.';
  e.path = e.prefix + std::string(name);
  e.record_name = std::string(record_name);
  e.field = std::string(name);
  e.spec = std::move(spec);
  e.sink = std::move(sink);
  params_.push_back(std::move(e));
}

Result<WeightStore> WeightStore::from_snapshots(std::vector<TensorSnapshot> snapshots) {
  WeightStore store;
  for (auto& s : snapshots) {
    if (store.tensors_.count(s.path)) return fail("Validation error: duplicate tensor path '{}'", s.path);
    // The key is copied out first because the snapshot, with its path, is moved into the map in
    // the same call.
    std::string key = s.path;
    store.tensors_.emplace(std::move(key), std::move(s));
  }
  return store;
}

Result<WeightStore> WeightStore::open_burnpack(const std::string& path) {
  VELKOR_TRY(list, burnpack::open_and_list(path));
  return from_snapshots(std::move(list));
}

Result<WeightStore> WeightStore::open_safetensors(const std::string& path) {
  VELKOR_TRY(ck, safetensors::open(path));
  return from_snapshots(std::move(ck.tensors));
}

// New names go into a second map, so swapping two names ("a" to "b" and "b" to "a") does not
// collide with entries still waiting. The origin map remembers which old name claimed a new one,
// so the error can name both.
Status WeightStore::remap(const KeyRemapper& remapper) {
  std::map<std::string, TensorSnapshot, std::less<>> renamed;
  std::map<std::string, std::string, std::less<>> origin;
  for (auto& [name, s] : tensors_) {
    std::string to = remapper.remap(name);
    auto [it, inserted] = origin.emplace(to, name);
    if (!inserted) return fail("Validation error: tensors '{}' and '{}' both map to '{}'", it->second, name, to);
    TensorSnapshot moved = std::move(s);
    moved.path = to;
    renamed.emplace(std::move(to), std::move(moved));
  }
  tensors_ = std::move(renamed);
  return ok();
}

// The pointer refers into the map and is valid only until the store is remapped, reassigned or
// destroyed.
const TensorSnapshot* WeightStore::find(std::string_view path) const {
  auto it = tensors_.find(path);
  return it == tensors_.end() ? nullptr : &it->second;
}

std::string format_import_errors(const std::vector<ImportError>& errors) {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ", ";
    out += errors[i].path;
    out += ": ";
    out += errors[i].message;
  }
  out += "]";
  return out;
}

std::string format_paths(const std::vector<std::string>& paths) { return fmt::format("[{}]", fmt::join(paths, ", ")); }

namespace {

std::string type_list(const std::vector<ElementType>& types) {
  std::string out;
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) out += ", ";
    out += element_type_name(types[i]);
  }
  return out;
}

bool contains(const std::vector<ElementType>& types, ElementType t) {
  return std::find(types.begin(), types.end(), t) != types.end();
}

// Installs one parameter; the error text becomes the import error.
Status import_one(const ParamEntry& e, const TensorSnapshot& found, const AdapterChain& adapters,
                  const ParamContext& ctx, bool prefer_view) {
  // Works on a copy, as the store is const and one stored tensor may serve several parameters. A
  // snapshot describes where the bytes come from, so no tensor data is duplicated here.
  TensorSnapshot s = found;
  for (const auto& a : adapters) {
    auto adapted = a->adapt(std::move(s), ctx);
    if (!adapted) return fail("adapter failed: {}", adapted.error().message());
    s = std::move(*adapted);
  }
  // Compared after the adapters, which may change the shape: a stored [10, 4] that is transposed
  // must meet a declared [4, 10]. Shape and type are settled before loading, so a mismatch costs
  // no read.
  if (s.shape != e.spec.shape)
    return fail("shape {} does not match the expected {}", format_shape(s.shape), format_shape(e.spec.shape));
  bool widen = false;
  if (!contains(e.spec.accepted, s.dtype)) {
    const bool widenable =
        s.dtype == ElementType::F16 || s.dtype == ElementType::BF16 || s.dtype == ElementType::Flex32;
    // Widening is a fallback: F16 against F32 only is widened, but F16 against a list that
    // contains F16 is installed as it is.
    if (widenable && contains(e.spec.accepted, ElementType::F32)) {
      widen = true;
    } else {
      return fail("element type {} is not accepted (expected {})", element_type_name(s.dtype),
                  type_list(e.spec.accepted));
    }
  }
  auto data = s.load(prefer_view);
  if (!data) return fail("cannot read its data: {}", data.error().message());
  const uint64_t esize = s.element_bytes;
  auto count = checked_element_count(data->shape);
  uint64_t needed = 0;
  // Guards against a producer whose result differs from what its snapshot declared. For F32 of
  // shape [2, 3] the data must hold exactly 2 * 3 * 4 = 24 bytes. An element size of 0 has no
  // fixed byte count, so only type and shape are compared then.
  if (data->shape != s.shape || data->dtype != s.dtype ||
      (esize != 0 && (!count || __builtin_mul_overflow(*count, esize, &needed) || needed != data->bytes.size)))
    return fail("its data ({} bytes of {} {}) does not fit the declared {} {}", data->bytes.size,
                element_type_name(data->dtype), format_shape(data->shape), element_type_name(s.dtype),
                format_shape(s.shape));
  TensorData d = std::move(*data);
  if (widen) {
    auto w = widen_to_f32(std::move(d));
    if (!w) return fail("cannot convert its data: {}", w.error().message());
    d = std::move(*w);
  }
  // Without a sink the parameter is still fully checked and counts as applied.
  if (!e.sink) return ok();
  return e.sink(std::move(d));
}

}  // namespace

ApplyReport apply_report(const WeightStore& store, const RecordWalk& walk, const ApplyOptions& options) {
  ApplyReport report;
  // The views point at paths inside the store, which must stay unchanged while the report is
  // built.
  std::set<std::string_view> used;
  for (const ParamEntry& e : walk.params()) {
    ParamContext ctx{e.record_name, e.field, e.path};
    const TensorSnapshot* found = store.find(e.path);
    if (!found) {
      // Tried only when the exact path is absent; the first adapter whose name exists in the store
      // wins. For "norm.gamma" an alternative of "weight" looks up "norm.weight".
      for (const auto& a : store.adapters()) {
        if (auto alt = a->alternative_name(ctx)) {
          found = store.find(e.prefix + *alt);
          if (found) break;
        }
      }
    }
    if (!found) {
      report.missing.push_back(e.path);
      continue;
    }
    // Marked before the import, so a tensor that fails is listed under errors and not also as
    // unused.
    used.insert(found->path);
    Status st = import_one(e, *found, store.adapters(), ctx, options.prefer_view);
    if (!st) {
      report.errors.push_back({e.path, st.error().message()});
      continue;
    }
    report.applied.push_back(e.path);
  }
  for (const auto& [name, s] : store.tensors())
    if (!used.count(name)) report.unused.push_back(name);
  return report;
}

// With validation off, or with partial loads allowed, the matching problems stay in the returned
// report for the caller to inspect.
Result<ApplyReport> apply(const WeightStore& store, const RecordWalk& walk, const ApplyOptions& options) {
  ApplyReport report = apply_report(store, walk, options);
  if (options.validate && !report.errors.empty())
    return fail("Validation error: Import errors: {}", format_import_errors(report.errors));
  if (!options.allow_partial && !report.missing.empty())
    return fail("Validation error: Missing tensors: {}", format_paths(report.missing));
  return report;
}

}  // namespace velkor::weights
