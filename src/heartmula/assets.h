// The files of one HeartMuLa run, and the checks of its two weight files before
// any weights are loaded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "shell/request.h"
#include "weights/snapshot.h"

namespace velkor::heartmula {

// Hugging Face repositories (revision "main").
inline constexpr std::string_view heartmula_happy_new_year_repo = "velkor-audio/HeartMuLa-happy-new-year-burn";
inline constexpr std::string_view heartmula_rl_repo = "velkor-audio/HeartMuLa-RL-burn";
inline constexpr std::string_view heartcodec_repo = "velkor-audio/HeartCodec-burn";

struct HeartmulaAssets {
  std::string model_dir;
  std::string codec_dir;
  std::string heartmula_bpk;
  std::string heartcodec_bpk;
  std::string tokenizer_json;
  std::string gen_config_json;
};

// (repository id, file names) to the snapshot directory holding them.
using SnapshotResolver =
    std::function<Result<std::string>(std::string_view repo_id, const std::vector<std::string>& files)>;

// The repository of the model directory for `model` ("" for the MIDI models,
// which the snapshot resolver refuses).
std::string_view heartmula_model_repo(shell::ModelKind model);

// With `model_dir` both directories are that one (nothing is fetched); without
// it the model snapshot and then the codec snapshot are resolved. Every file must
// exist (links followed): "HeartMula assets are incomplete in {} and {}. Missing: {}".
Result<HeartmulaAssets> resolve_heartmula_assets(const std::optional<std::string>& model_dir,
                                                 shell::ModelKind model, const SnapshotResolver& resolver);

using SnapshotMap = std::vector<weights::TensorSnapshot>;  // ordered by path
using ShapeMap = std::map<std::string, std::vector<uint64_t>>;

extern const std::vector<std::string> kHeartmulaRequiredTensors;
extern const std::vector<std::string> kHeartcodecRequiredTensors;

// Lists a burnpack file's tensors: "failed to read snapshots from {path}", the
// reader's error as cause.
Result<SnapshotMap> read_burnpack_snapshots(const std::string& path);

// "burnpack {path} is missing required tensors: {a, b}" naming every absent one.
Status check_required_tensors(const std::string& path, const SnapshotMap& snapshots,
                              const std::vector<std::string>& tensor_paths);

// The shapes of the listed tensors. Shapes come from the tensor table, which
// listing has already checked against the file's byte ranges, so no data is read.
// An absent tensor: `missing_tensor_error`.
Result<ShapeMap> materialize_tensors(const std::string& path, const SnapshotMap& snapshots,
                                     const std::vector<std::string>& tensor_paths);

// The dimensions of `tensor_path`: "{label} tensor {path} is missing" or
// "{label} tensor {path} has rank {r}, expected {e}".
Result<std::vector<uint64_t>> require_tensor_rank(const ShapeMap& shapes, std::string_view tensor_path,
                                                  size_t expected_rank, std::string_view label);

struct VocabSizes {
  uint64_t text_vocab = 0;
  uint64_t audio_vocab = 0;
};
// text_vocab: rows of text_embeddings.weight; audio_vocab: last dimension of audio_head.
Result<VocabSizes> read_heartmula_vocab_sizes(const ShapeMap& shapes);

// "burnpack {path} is missing required tensor {tensor}".
Error missing_tensor_error(std::string_view path, std::string_view tensor_path);

// What the checks found, kept so the model load does not list the file again.
struct ValidatedAssets {
  VocabSizes vocab;
  SnapshotMap heartmula_snapshots;
};

// Both files listed and checked, then the vocabulary sizes read.
Result<ValidatedAssets> validate_heartmula_assets(const HeartmulaAssets& assets);

}  // namespace velkor::heartmula
