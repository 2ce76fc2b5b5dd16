// HeartMuLa model directories for tests and benchmarks: heartmula.bpk with every
// tensor the model reads (real tensor names, shapes from a configuration), and the
// files beside it (heartcodec.bpk, tokenizer.json, gen_config.json).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "fixture_writer.h"

namespace velkor::heartmula::fixtures {

struct HeartmulaFixtureSizes {
  int64_t hidden = 3072;
  int64_t muq_width = 512;
  int64_t backbone_layers = 28, backbone_heads = 24, backbone_kv_heads = 8;
  int64_t decoder_layers = 3, decoder_heads = 8, decoder_kv_heads = 4;
  int64_t mlp_width = 8192;
  uint64_t text_vocab = 128256;
  uint64_t audio_vocab = 8197;
};

enum class FixtureFill {
  SharedZeros,  // one zero byte range for every tensor: a full-size file of a few KiB on disk
  Random,       // seeded random bf16 of modest magnitude in every tensor
};

// The 289 tensors of the model, bf16.
std::vector<weights::fixtures::FixtureTensor> heartmula_fixture_tensors(const HeartmulaFixtureSizes& sizes,
                                                                        FixtureFill fill, uint64_t seed = 1);

// Writes `path` as heartmula.bpk. Random fills are written tensor by tensor, so
// memory stays at one tensor whatever the file's size.
Status write_heartmula_bpk(const std::string& path, const HeartmulaFixtureSizes& sizes, FixtureFill fill,
                           uint64_t seed = 1);

// A tokenizer.json whose ids stay below 100: every printable ASCII character is a
// token of its own (id = code − 31), anything else is <unk> (0), and a single
// sequence starts with <s> (96).
std::string tiny_tokenizer_json();

// dir/heartmula.bpk, dir/heartcodec.bpk (the four tensors the checks ask for),
// dir/tokenizer.json (`tiny_tokenizer_json`) and dir/gen_config.json
// ({"text_bos_id": 97, "text_eos_id": 98, "audio_eos_id": audio_vocab, "empty_id": 99}).
Status write_heartmula_model_dir(const std::string& dir, const HeartmulaFixtureSizes& sizes, FixtureFill fill,
                                 uint64_t seed = 1);

}  // namespace velkor::heartmula::fixtures
