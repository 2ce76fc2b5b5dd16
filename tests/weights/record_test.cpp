/*
 * Exercises the loading of stored tensors into a model described by a walk over its structs. The
 * visit() functions register each parameter with its path, expected shape, accepted types and a
 * sink that points into the model, so the model has to outlive the walk. A store is then built
 * from a fixture file or from bare snapshots, optionally remapped and given adapters, and apply()
 * or apply_report() joins store and walk. The tests read the result back from the model's own
 * tensors and from the report.
 */
#include "weights/record.h"

#include <cmath>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "fixture_writer.h"
#include "test_util.h"
#include "weights/convert.h"
#include "weights/tensor_convert.h"

namespace velkor::weights {
namespace {

using fixtures::Fill;
using fixtures::FixtureTensor;
using testing::TempDir;

// A small model: a linear layer with bias, a list of two layers with a norm each,
// and an output head whose weight is kept in its stored float type.
struct Linear {
  // Only f32 is accepted unless the caller widens the list. The accepted types decide whether a
  // stored half-precision tensor is kept as it is or converted to f32 on load.
  Linear(uint64_t in, uint64_t out, bool with_bias, std::vector<ElementType> accepted = kF32Only)
      : d_in(in), d_out(out), bias(with_bias), types(std::move(accepted)) {}
  uint64_t d_in, d_out;
  bool bias;
  std::vector<ElementType> types;
  tensor::Tensor weight, b;
};
struct Norm {
  tensor::Tensor scale;
};
struct Layer {
  Norm norm;
};
// With these sizes the walk expects proj.weight as [4, 3], proj.bias as [4], two norm scales of
// [4] and head.weight as [2, 4]. The tensors in tiny_tensors() have to agree with them.
struct Tiny {
  Linear proj{3, 4, true};
  std::vector<Layer> layers = std::vector<Layer>(2);
  Linear head{4, 2, false, kFloatTypes};
};

// The expected shape is [out, in], so a 3-to-4 layer asks for [4, 3]. The bias is registered only
// when the layer has one; otherwise a store without it would be reported as missing a tensor.
void visit(RecordWalk& w, Linear& l) {
  w.param("Struct:Linear", "weight", {{l.d_out, l.d_in}, l.types}, tensor_sink(&l.weight));
  if (l.bias) w.param("Struct:Linear", "bias", {{l.d_out}, kF32Only}, tensor_sink(&l.b));
}
// Each field() or list() level adds its name or index to the path while its callback runs, so the
// nesting here yields names such as layers.1.norm.scale. The order of these calls is also the
// order of w.params() and of the report entries.
void visit(RecordWalk& w, Tiny& m) {
  w.field("Struct:Tiny", "proj", [&] { visit(w, m.proj); });
  w.list("Struct:Tiny", "layers", m.layers.size(), [&](size_t i) {
    w.field("Struct:Layer", "norm", [&] { w.param("Struct:Norm", "scale", {{4}, kF32Only}, tensor_sink(&m.layers[i].norm.scale)); });
  });
  w.field("Struct:Tiny", "head", [&] { visit(w, m.head); });
}

// Tests address these entries by position: 0 and 1 are proj, 2 and 3 the norm scales, 4 the head.
// Keep that order when adding entries. The stored types differ on purpose: the norms are f16 and
// bf16 while the walk accepts only f32 for them.
std::vector<FixtureTensor> tiny_tensors() {
  return {
      {"proj.weight", ElementType::F32, {4, 3}, Fill::random(1)},
      {"proj.bias", ElementType::F32, {4}, Fill::random(2)},
      {"layers.0.norm.scale", ElementType::F16, {4}, Fill::random(3)},
      {"layers.1.norm.scale", ElementType::BF16, {4}, Fill::random(4)},
      {"head.weight", ElementType::BF16, {2, 4}, Fill::random(5)},
  };
}

// A failed write stops at the check, since no test expects one. A failed open is handed back so
// that the caller can assert on it.
Result<WeightStore> store_of(const TempDir& dir, std::vector<FixtureTensor> tensors) {
  std::string path = dir.path("tiny.bpk");
  VELKOR_CHECK(fixtures::write_burnpack(path, tensors));
  return WeightStore::open_burnpack(path);
}

// A null data pointer gives an empty vector, so callers check the size before they index into the
// result.
std::vector<float> floats_of(const tensor::Tensor& t) {
  const float* p = t.data<float>();
  return p ? std::vector<float>(p, p + t.numel()) : std::vector<float>{};
}

// No store is needed here: paths, record names and prefixes are complete as soon as visit()
// returns.
TEST(Record, WalkBuildsPathsInDeclarationOrder) {
  Tiny m;
  RecordWalk w;
  visit(w, m);
  std::vector<std::string> paths;
  for (auto& p : w.params()) paths.push_back(p.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"proj.weight", "proj.bias", "layers.0.norm.scale", "layers.1.norm.scale",
                                             "head.weight"}));
  // The record name is that of the struct which directly holds the parameter, not of the outer
  // Layer or Tiny. The prefix is the path up to the parameter name and keeps its trailing dot.
  EXPECT_EQ(w.params()[2].record_name, "Struct:Norm");
  EXPECT_EQ(w.params()[2].prefix, "layers.0.norm.");
}

TEST(Record, CompleteStoreAppliesAndWidensExactly) {
  TempDir dir;
  auto tensors = tiny_tensors();
  // A tensor that no parameter asks for does not make the load fail; it is only listed as unused.
  tensors.push_back({"unused.extra", ElementType::F32, {1}, Fill::zeros()});
  auto store = store_of(dir, tensors);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  Tiny m;
  RecordWalk w;
  visit(w, m);
  auto report = apply(*store, w);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->applied.size(), 5u);
  EXPECT_TRUE(report->errors.empty());
  EXPECT_TRUE(report->missing.empty());
  EXPECT_EQ(report->unused, std::vector<std::string>{"unused.extra"});

  // f16 and bf16 norms were asked for as f32: widened value by value.
  for (int layer = 0; layer < 2; ++layer) {
    // Layer 0 maps to entry 2, stored as f16, and layer 1 to entry 3, stored as bf16, so the loop
    // covers both conversions.
    const auto& t = tensors[2 + layer];
    // The same type, count and fill reproduce the bytes that went into the file, which gives an
    // expected value independent of the loader.
    auto raw = fixtures::fill_bytes(t.dtype, 4, t.fill);
    const auto& scale = m.layers[size_t(layer)].norm.scale;
    ASSERT_EQ(scale.dtype(), tensor::DType::F32);
    auto got = floats_of(scale);
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      uint16_t h;
      std::memcpy(&h, raw->data() + 2 * i, 2);
      float want = t.dtype == ElementType::F16 ? tensor::f16_to_f32(h) : tensor::bf16_to_f32(h);
      // The bits are compared rather than the floats: random patterns may be NaN, which never
      // equals itself, and == would let -0 pass for +0.
      EXPECT_EQ(std::memcmp(&got[i], &want, 4), 0) << "layer " << layer << " element " << i;
    }
  }
  // The head accepts bf16: kept as stored, without a copy.
  EXPECT_EQ(m.head.weight.dtype(), tensor::DType::BF16);
  EXPECT_EQ(m.head.weight.shape(), (tensor::Shape{2, 4}));
  auto head_raw = fixtures::fill_bytes(ElementType::BF16, 8, tensors[4].fill);
  // Eight bf16 elements of two bytes each make the 16 bytes compared.
  EXPECT_EQ(std::memcmp(m.head.weight.raw(), head_raw->data(), 16), 0);
  auto snap = store->find("head.weight");
  auto view = snap->view();
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(view->bytes.mapped);
}

// One store carries both kinds of fault, so the test can show that apply() reports the import
// errors alone and names the missing tensor only once those are gone.
TEST(Record, ImportErrorsComeBeforeMissingTensors) {
  TempDir dir;
  auto tensors = tiny_tensors();
  tensors[0].shape = {3, 4};                   // a transposed linear weight
  // Erasing index 3 leaves entries 0 and 1 in place, so the edits around it still hit proj.weight
  // and proj.bias.
  tensors.erase(tensors.begin() + 3);          // layers.1.norm.scale missing
  tensors[1].dtype = ElementType::I64;         // proj.bias of an integer type
  tensors.push_back({"spare", ElementType::U8, {2}, Fill::zeros()});
  auto store = store_of(dir, tensors);
  ASSERT_TRUE(store.has_value());
  Tiny m;
  RecordWalk w;
  visit(w, m);

  // apply_report() goes on after a bad tensor and collects everything in walk order. A tensor that
  // was found but rejected counts as an error, and appears neither as missing nor as unused.
  ApplyReport report = apply_report(*store, w);
  EXPECT_EQ(report.applied, (std::vector<std::string>{"layers.0.norm.scale", "head.weight"}));
  ASSERT_EQ(report.errors.size(), 2u);
  EXPECT_EQ(report.errors[0].path, "proj.weight");
  EXPECT_EQ(report.errors[0].message, "shape [3, 4] does not match the expected [4, 3]");
  EXPECT_EQ(report.errors[1].path, "proj.bias");
  EXPECT_EQ(report.errors[1].message, "element type I64 is not accepted (expected F32)");
  EXPECT_EQ(report.missing, std::vector<std::string>{"layers.1.norm.scale"});
  EXPECT_EQ(report.unused, std::vector<std::string>{"spare"});

  auto failed = apply(*store, w);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "Validation error: Import errors: [proj.weight: shape [3, 4] does not match the expected [4, 3], proj.bias: "
            "element type I64 is not accepted (expected F32)]");

  // Without import errors the missing tensor is reported; the chain reads as printed.
  auto fixed = tiny_tensors();
  fixed.erase(fixed.begin() + 3);
  auto store2 = store_of(dir, fixed);
  ASSERT_TRUE(store2.has_value());
  Tiny m2;
  RecordWalk w2;
  visit(w2, m2);
  auto missing = apply(*store2, w2);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Validation error: Missing tensors: [layers.1.norm.scale]");
  // The context becomes the headline of the printed report and the original error moves under
  // "Caused by".
  Error top = store_error_context(missing.error(), "failed to load Tiny weights from tiny.bpk");
  EXPECT_EQ(format_error_report(top),
            "Error: failed to load Tiny weights from tiny.bpk\n\nCaused by:\n    Validation error: Missing tensors: "
            "[layers.1.norm.scale]\n");

  // Partial loading tolerates missing tensors; validation off tolerates import errors.
  EXPECT_TRUE(apply(*store2, w2, {.validate = true, .allow_partial = true}).has_value());
  EXPECT_TRUE(apply(*store, w, {.validate = false, .allow_partial = true}).has_value());
}

// A half-precision type has just 65536 bit patterns, so both conversions can be checked
// exhaustively.
TEST(Record, WideningMatchesNumpyForEveryHalfPattern) {
  if (!testing::python_has("numpy")) GTEST_SKIP() << "numpy not installed";
  TempDir dir;
  ASSERT_EQ(testing::run_python(std::string(VELKOR_WEIGHTS_TEST_DIR) + "/f16_table.py", dir.path("f16.bin")), 0);
  std::ifstream in(dir.path("f16.bin"), std::ios::binary);
  std::vector<uint32_t> want(65536);
  // The table holds one 32-bit float pattern per f16 pattern, indexed by that pattern. A file that
  // is too short sets the stream's fail bit, which the next assertion catches.
  in.read(reinterpret_cast<char*>(want.data()), 65536 * 4);
  ASSERT_TRUE(in.good());

  auto buf = allocate_bytes(65536 * 2);
  ASSERT_TRUE(buf.has_value());
  // Element i holds the bit pattern i, so the index alone identifies the input. The same buffer
  // serves as f16 and then as bf16.
  for (uint32_t i = 0; i < 65536; ++i) {
    uint16_t h = static_cast<uint16_t>(i);
    std::memcpy(buf->data + 2 * i, &h, 2);
  }
  for (ElementType t : {ElementType::F16, ElementType::BF16}) {
    TensorData d{t, {65536}, {buf->data, buf->size, buf->keepalive, false}};
    auto w = widen_to_f32(d);
    ASSERT_TRUE(w.has_value());
    ASSERT_EQ(w->bytes.size, 65536u * 4);
    for (uint32_t i = 0; i < 65536; ++i) {
      uint32_t got;
      std::memcpy(&got, w->bytes.data + 4 * i, 4);
      // A bf16 value is the upper half of an f32, so shifting by 16 gives the exact result: 0x3F80
      // becomes 0x3F800000, which is 1.0.
      uint32_t expect = t == ElementType::F16 ? want[i] : i << 16;
      // With the sign masked off, anything above the infinity pattern 0x7F800000 is a NaN. For
      // those the result only has to be a NaN too, because the payload bits may differ; all other
      // patterns must match exactly.
      const bool nan = (expect & 0x7FFFFFFFu) > 0x7F800000u;
      if (nan)
        ASSERT_GT(got & 0x7FFFFFFFu, 0x7F800000u) << std::hex << i;
      else
        ASSERT_EQ(got, expect) << element_type_name(t) << " pattern 0x" << std::hex << i;
    }
  }
}

// The checkpoint side: PyTorch layout, renamed keys and a widening adapter in order.
class WidenBf16 final : public TensorAdapter {
 public:
  // Other types pass through untouched. The derived snapshot states f32 and the unchanged shape up
  // front, and the callback converts the data, so the two have to agree.
  Result<TensorSnapshot> adapt(TensorSnapshot s, const ParamContext&) const override {
    if (s.dtype != ElementType::BF16) return s;
    return derive_snapshot(s, ElementType::F32, s.shape, [](TensorData d) { return widen_to_f32(std::move(d)); });
  }
  // The adapter has no state, so a new instance is a full copy.
  std::shared_ptr<TensorAdapter> clone() const override { return std::make_shared<WidenBf16>(); }
};

TEST(Record, RemapperAndAdapterChain) {
  TempDir dir;
  std::vector<FixtureTensor> ck = {
      {"model.proj.weight", ElementType::BF16, {4, 3}, Fill::random(9)},  // [out, in]
      {"model.norm.weight", ElementType::F32, {3}, Fill::constant(2)},
      {"model.rotary.inv_freq", ElementType::F32, {2}, Fill::zeros()},
  };
  ASSERT_TRUE(fixtures::write_safetensors(dir.path("ck.safetensors"), ck).has_value());
  auto store = WeightStore::open_safetensors(dir.path("ck.safetensors"));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // The captured tail is kept, so model.proj.weight becomes proj.weight. The rotary tensor matches
  // neither rule, keeps its full name and later shows up as unused.
  auto remap = KeyRemapper::from_rules({{"^model\\.proj\\.(.+)$", "proj.$1"}, {"^model\\.norm\\.(.+)$", "norm.$1"}});
  ASSERT_TRUE(remap.has_value()) << remap.error().message();
  ASSERT_TRUE(store->remap(*remap).has_value());
  store->set_adapters({pytorch_adapter(), std::make_shared<WidenBf16>()});
  {
    // The adapted snapshot describes the data it will produce: f32 [3, 4].
    TensorSnapshot s = *store->find("proj.weight");
    for (const auto& a : store->adapters()) s = *a->adapt(std::move(s), {"Linear", "weight", "proj.weight"});
    EXPECT_EQ(s.dtype, ElementType::F32);
    EXPECT_EQ(s.shape, (std::vector<uint64_t>{3, 4}));
    EXPECT_EQ(s.byte_length(), 48u);
    EXPECT_EQ(store->find("proj.weight")->byte_length(), 24u);
  }

  tensor::Tensor weight, gamma;
  RecordWalk w;
  w.field("Root", "proj", [&] { w.param("Linear", "weight", {{3, 4}, kF32Only}, tensor_sink(&weight)); });
  // After the remap the store holds norm.weight, yet this parameter is called gamma, so the lookup
  // has to bridge the two names.
  w.field("Root", "norm", [&] { w.param("RmsNorm", "gamma", {{3}, kF32Only}, tensor_sink(&gamma)); });
  auto report = apply(*store, w);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->unused, std::vector<std::string>{"model.rotary.inv_freq"});

  auto raw = fixtures::fill_bytes(ElementType::BF16, 12, ck[0].fill);
  auto got = floats_of(weight);
  ASSERT_EQ(got.size(), 12u);
  for (size_t r = 0; r < 4; ++r)
    for (size_t c = 0; c < 3; ++c) {
      uint16_t h;
      std::memcpy(&h, raw->data() + 2 * (r * 3 + c), 2);
      float want = bf16_to_f32(h);
      // Stored element (r, c) sits at r * 3 + c and lands at c * 4 + r. For r = 1, c = 2 that is
      // element 5 in the file and element 9 in the loaded weight.
      EXPECT_EQ(std::memcmp(&got[c * 4 + r], &want, 4), 0) << r << "," << c;  // transposed
    }
  EXPECT_EQ(floats_of(gamma), (std::vector<float>{2, 2, 2}));  // found as "weight"

  // Without the widening adapter an f32-only parameter still widens; with the
  // PyTorch adapter left out, the [out, in] weight is an import error.
  store->set_adapters({});
  tensor::Tensor w2;
  RecordWalk walk2;
  walk2.field("Root", "proj", [&] { walk2.param("Linear", "weight", {{3, 4}, kF32Only}, tensor_sink(&w2)); });
  auto r2 = apply_report(*store, walk2);
  ASSERT_EQ(r2.errors.size(), 1u);
  EXPECT_EQ(r2.errors[0].message, "shape [4, 3] does not match the expected [3, 4]");
}

// Only the paths are set, as the duplicate is detected when the store is built, before any data is
// needed.
TEST(Record, DuplicatePathInAStoreIsAnError) {
  std::vector<TensorSnapshot> snaps(2);
  snaps[0].path = snaps[1].path = "w";
  auto store = WeightStore::from_snapshots(std::move(snaps));
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message(), "Validation error: duplicate tensor path 'w'");
}

// The names are distinct at first, so the store itself is valid. The rule drops the differing
// first letter and sends both to c.x, and the error names both sources and the shared target.
TEST(Record, RemapCollisionIsAnError) {
  std::vector<TensorSnapshot> snaps(2);
  snaps[0].path = "a.x";
  snaps[1].path = "b.x";
  auto store = WeightStore::from_snapshots(std::move(snaps));
  ASSERT_TRUE(store.has_value());
  auto remap = KeyRemapper::from_rules({{"^[ab]\\.(.+)$", "c.$1"}});
  ASSERT_TRUE(remap.has_value());
  auto st = store->remap(*remap);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Validation error: tensors 'a.x' and 'b.x' both map to 'c.x'");
}

}  // namespace
}  // namespace velkor::weights
