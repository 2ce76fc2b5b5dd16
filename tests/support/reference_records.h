// Reference records: tensors a PyTorch script of the tests (through
// reference_records.py beside this file) writes once per build tree, and the
// reader of their file.
//
// File: per record, name (u16 length + bytes), dtype code (u8 length + "f32",
// "bf16", "f16", "i64" or "bool"), rank (u8), dims (i64 each), data (u64 length +
// bytes), little-endian.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tensor/tensor.h"

namespace velkor::testing {

using ReferenceRecords = std::map<std::string, tensor::Tensor>;

// Makes `out` with `generate` unless it is newer than `script` and the shared
// writer. ctest runs many test processes at once: one generates while the others
// wait on the lock beside `out`. False when `generate` fails.
inline bool generate_once(const std::string& out, const std::string& script, const std::function<bool()>& generate) {
  // The lock lives beside `out`: its directory must exist before the first
  // process takes it, or every process generates at once into the same files.
  if (const size_t slash = out.rfind('/'); slash != std::string::npos && slash > 0)
    ::mkdir(out.substr(0, slash).c_str(), 0755);
  const int lock_fd = ::open((out + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd >= 0) ::flock(lock_fd, LOCK_EX);
  auto newer = [&](const std::string& source) {
    struct stat so {}, ss {};
    return ::stat(out.c_str(), &so) == 0 && ::stat(source.c_str(), &ss) == 0 && so.st_mtime >= ss.st_mtime;
  };
  const bool ok = (newer(script) && newer(VELKOR_REFERENCE_RECORDS_PY)) || generate();
  if (lock_fd >= 0) ::close(lock_fd);  // releases the lock
  return ok;
}

// Runs "/usr/bin/python3 'script' args 'tmp'" and renames tmp to `out`: a failed
// or killed run never leaves a file that looks fresh.
inline bool run_python_into(const std::string& script, const std::string& args, const std::string& out) {
  const std::string tmp = out + ".tmp" + std::to_string(::getpid());
  const std::string cmd = "/usr/bin/python3 '" + script + "' " + args + (args.empty() ? "'" : " '") + tmp + "'";
  if (std::system(cmd.c_str()) != 0 || std::rename(tmp.c_str(), out.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

// The records of a file; nullopt when it is cut short or holds an unknown dtype.
inline std::optional<ReferenceRecords> read_reference_records(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  auto get = [&](void* p, size_t n) { return bool(f.read(static_cast<char*>(p), std::streamsize(n))); };
  ReferenceRecords out;
  for (;;) {
    uint16_t name_len;
    if (!get(&name_len, 2)) break;
    std::string name(name_len, '\0');
    uint8_t code_len = 0, rank = 0;
    if (!get(name.data(), name_len) || !get(&code_len, 1)) return std::nullopt;
    std::string code(code_len, '\0');
    if (!get(code.data(), code_len) || !get(&rank, 1)) return std::nullopt;
    std::vector<int64_t> dims(rank);
    uint64_t bytes = 0;
    if (!get(dims.data(), 8 * size_t(rank)) || !get(&bytes, 8)) return std::nullopt;
    std::string raw(bytes, '\0');
    if (!get(raw.data(), bytes)) return std::nullopt;
    const std::map<std::string, tensor::DType> codes = {{"f32", tensor::DType::F32}, {"bf16", tensor::DType::BF16},
                                                        {"f16", tensor::DType::F16}, {"i64", tensor::DType::I64},
                                                        {"bool", tensor::DType::Bool}};
    auto dtype = codes.find(code);
    if (dtype == codes.end()) return std::nullopt;
    auto t = tensor::Tensor::from_host(dtype->second, tensor::Shape(dims), raw.data(), raw.size());
    if (!t) return std::nullopt;
    out[name] = *t;
  }
  return out;
}

}  // namespace velkor::testing
