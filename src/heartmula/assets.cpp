/*
 * Turns a model choice or a local directory into the paths of one run, then checks both weight
 * files from their tensor listings. Paths come first: resolve_heartmula_assets fills them and
 * confirms that the files exist. validate_heartmula_assets then lists each burnpack, looks for the
 * required names and reads the vocabulary sizes from two shapes. The HeartMuLa listing is handed
 * on with those sizes for the model load. Name lookups are binary searches, so a listing must stay
 * sorted by path from the reader to the last lookup.
 */
#include "heartmula/assets.h"

#include <algorithm>
#include <sys/stat.h>

#include "acestep/files.h"
#include "shell/text.h"
#include "weights/burnpack.h"
#include "weights/record.h"

namespace velkor::heartmula {

namespace {

// An empty directory gives the bare name, which is relative to the working directory. A directory
// ending in a slash gets no second one, so "/" gives "/heartmula.bpk".
std::string join_path(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// A link whose target is gone counts as missing, because stat looks at the target. Any other stat
// failure, such as a directory that may not be searched, also reads as missing.
bool exists_following_links(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The result points into `snapshots`, so it holds only while that vector is alive and unchanged.
// In an unsorted list a tensor that is present could be reported as absent.
const weights::TensorSnapshot* find_snapshot(const SnapshotMap& snapshots, std::string_view path) {
  auto it = std::lower_bound(snapshots.begin(), snapshots.end(), path,
                             [](const weights::TensorSnapshot& s, std::string_view p) { return s.path < p; });
  // lower_bound stops at the first path not less than the wanted one, which may be a different
  // tensor. Searching "b" in {"a", "c"} stops at "c", so equality has to be tested as well.
  if (it == snapshots.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace

// The tensors whose shapes validate_heartmula_assets fetches are in these lists too. A file
// without them therefore fails in check_required_tensors, where all absent names are reported
// together.
const std::vector<std::string> kHeartmulaRequiredTensors = {
    "text_embeddings.weight", "audio_embeddings.weight", "projection.weight",   "codebook0_head.weight",
    "audio_head",             "muq_linear.weight",       "backbone.norm.scale", "decoder.norm.scale"};
const std::vector<std::string> kHeartcodecRequiredTensors = {
    "flow_matching.cond_feature_emb.weight", "flow_matching.estimator.proj_in.ffn_1.weight",
    "flow_matching.estimator.proj_out.ffn_2.weight", "scalar_model.decoder.0.bias"};

// With no default label, a compiler that warns about unhandled enumerators will point here when a
// model kind is added. Kinds without a repository leave the switch and return the empty string.
std::string_view heartmula_model_repo(shell::ModelKind model) {
  switch (model) {
    case shell::ModelKind::HappyNewYear: return heartmula_happy_new_year_repo;
    case shell::ModelKind::RL: return heartmula_rl_repo;
    case shell::ModelKind::AceStepTurbo: return acestep::acestep_turbo_repo;
    case shell::ModelKind::AceStepSft: return acestep::acestep_sft_repo;
    case shell::ModelKind::TextToMidi:
    case shell::ModelKind::MidiLlm: break;
  }
  return "";
}

Result<HeartmulaAssets> resolve_heartmula_assets(const std::optional<std::string>& model_dir,
                                                 shell::ModelKind model, const SnapshotResolver& resolver) {
  HeartmulaAssets a;
  if (model_dir) {
    a.model_dir = *model_dir;
    a.codec_dir = *model_dir;
  } else {
    // The model files are requested in one call before the codec, so if that fails the codec is
    // not requested.
    VELKOR_TRY(dir, resolver(heartmula_model_repo(model), {"heartmula.bpk", "tokenizer.json", "gen_config.json"}));
    VELKOR_TRY(codec, resolver(heartcodec_repo, {"heartcodec.bpk"}));
    a.model_dir = std::move(dir);
    a.codec_dir = std::move(codec);
  }
  a.heartmula_bpk = join_path(a.model_dir, "heartmula.bpk");
  a.heartcodec_bpk = join_path(a.codec_dir, "heartcodec.bpk");
  a.tokenizer_json = join_path(a.model_dir, "tokenizer.json");
  a.gen_config_json = join_path(a.model_dir, "gen_config.json");
  std::vector<std::string> missing;
  // The table points at fields of `a`, so it must be used while `a` stays in place. The short
  // names beside the paths are what the error message lists.
  const std::pair<const std::string*, const char*> files[] = {{&a.heartmula_bpk, "heartmula.bpk"},
                                                              {&a.heartcodec_bpk, "heartcodec.bpk"},
                                                              {&a.tokenizer_json, "tokenizer.json"},
                                                              {&a.gen_config_json, "gen_config.json"}};
  for (const auto& [path, name] : files)
    if (!exists_following_links(*path)) missing.emplace_back(name);
  if (!missing.empty())
    return fail("HeartMula assets are incomplete in {} and {}. Missing: {}", shell::utf8_lossy(a.model_dir),
                shell::utf8_lossy(a.codec_dir), join(missing, ", "));
  return a;
}

// On failure the reader's own error is kept as the cause and only gains the path as context.
Result<SnapshotMap> read_burnpack_snapshots(const std::string& path) {
  auto listed = weights::burnpack::open_and_list(path);
  if (!listed)
    return weights::store_error_context(std::move(listed).error(),
                                        fmt::format("failed to read snapshots from {}", shell::utf8_lossy(path)));
  return std::move(listed).value();
}

Status check_required_tensors(const std::string& path, const SnapshotMap& snapshots,
                              const std::vector<std::string>& tensor_paths) {
  std::vector<std::string> absent;
  for (const std::string& t : tensor_paths)
    if (!find_snapshot(snapshots, t)) absent.push_back(t);
  if (!absent.empty())
    return fail("burnpack {} is missing required tensors: {}", shell::utf8_lossy(path), join(absent, ", "));
  return ok();
}

Error missing_tensor_error(std::string_view path, std::string_view tensor_path) {
  return Error(fmt::format("burnpack {} is missing required tensor {}", shell::utf8_lossy(path), tensor_path));
}

// Stops at the first absent name, unlike check_required_tensors, which collects them all. A name
// listed twice just sets the same entry again.
Result<ShapeMap> materialize_tensors(const std::string& path, const SnapshotMap& snapshots,
                                     const std::vector<std::string>& tensor_paths) {
  ShapeMap shapes;
  for (const std::string& t : tensor_paths) {
    const weights::TensorSnapshot* s = find_snapshot(snapshots, t);
    if (!s) return fail(missing_tensor_error(path, t));
    shapes[t] = s->shape;
  }
  return shapes;
}

// Once this succeeds, the caller may index the dimensions from 0 to expected_rank - 1 without
// checking the size again. The dimensions are returned as a copy.
Result<std::vector<uint64_t>> require_tensor_rank(const ShapeMap& shapes, std::string_view tensor_path,
                                                  size_t expected_rank, std::string_view label) {
  auto it = shapes.find(std::string(tensor_path));
  if (it == shapes.end()) return fail("{} tensor {} is missing", label, tensor_path);
  if (it->second.size() != expected_rank)
    return fail("{} tensor {} has rank {}, expected {}", label, tensor_path, it->second.size(), expected_rank);
  return it->second;
}

// With text_embeddings.weight of [1000, 64] and audio_head of [7, 64, 500], the result is
// text_vocab 1000 and audio_vocab 500. The rank checks are what make the indexes 0 and 2 valid.
Result<VocabSizes> read_heartmula_vocab_sizes(const ShapeMap& shapes) {
  VELKOR_TRY(text, require_tensor_rank(shapes, "text_embeddings.weight", 2, "HeartMula text embeddings"));
  VELKOR_TRY(head, require_tensor_rank(shapes, "audio_head", 3, "HeartMula audio head"));
  return VocabSizes{text[0], head[2]};
}

// The first failing step ends the validation, so the codec file is opened only after the HeartMuLa
// file has its required tensors.
Result<ValidatedAssets> validate_heartmula_assets(const HeartmulaAssets& assets) {
  VELKOR_TRY(heartmula, read_burnpack_snapshots(assets.heartmula_bpk));
  VELKOR_CHECK(check_required_tensors(assets.heartmula_bpk, heartmula, kHeartmulaRequiredTensors));
  VELKOR_TRY(heartcodec, read_burnpack_snapshots(assets.heartcodec_bpk));
  VELKOR_CHECK(check_required_tensors(assets.heartcodec_bpk, heartcodec, kHeartcodecRequiredTensors));
  VELKOR_TRY(shapes, materialize_tensors(assets.heartmula_bpk, heartmula,
                                         {"text_embeddings.weight", "audio_embeddings.weight", "audio_head"}));
  VELKOR_CHECK(materialize_tensors(assets.heartcodec_bpk, heartcodec,
                                   {"flow_matching.cond_feature_emb.weight", "scalar_model.decoder.0.bias"}));
  VELKOR_TRY(vocab, read_heartmula_vocab_sizes(shapes));
  return ValidatedAssets{vocab, std::move(heartmula)};
}

}  // namespace velkor::heartmula
