#!/usr/bin/env bash
# Fuzz smoke run of the weight readers: builds the libFuzzer targets with clang
# (address and undefined-behaviour sanitizers) and runs each for a short while.
# Fails on any crash, sanitizer report or leak.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${VELKOR_BUILD_DIR:-$root/build}/fuzz-weights"
seconds="${VELKOR_FUZZ_SECONDS:-20}"
cxx="${VELKOR_FUZZ_CXX:-clang++}"
mkdir -p "$build"

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -ffp-contract=off -fsanitize=fuzzer-no-link,address,undefined
       -fno-sanitize-recover=undefined -I"$root/src" $(pkg-config --cflags libpcre2-8))
libs=($(pkg-config --libs libpcre2-8) -lfmt -pthread)
sources=("$root"/src/weights/{byte_source,burnpack,cbor,convert,element_type,record,remap,safetensors,snapshot}.cpp
         "$root"/src/common/{error,worker_pool}.cpp)

objs=()
pids=()
for src in "${sources[@]}"; do
  obj="$build/$(basename "$(dirname "$src")")_$(basename "${src%.cpp}").o"
  if [[ ! -e "$obj" || "$src" -nt "$obj" || "$0" -nt "$obj" ]] || \
     find "$root/src/weights" "$root/src/common" -name '*.h' -newer "$obj" | grep -q .; then
    "$cxx" "${flags[@]}" -c "$src" -o "$obj" &
    pids+=($!)
  fi
  objs+=("$obj")
done
# A bare `wait` would hide a failed compile behind an older object file.
for pid in "${pids[@]}"; do
  wait "$pid" || { echo "fuzz build failed" >&2; exit 1; }
done

status=0
for target in burnpack safetensors cbor; do
  exe="$build/fuzz_$target"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/fuzz/fuzz_$target.cpp" "${objs[@]}" "${libs[@]}" -o "$exe"
  corpus="$build/corpus-$target"
  mkdir -p "$corpus"
  cp -n "$root/fuzz/corpus/$target/"* "$corpus/" 2>/dev/null || true
  echo "fuzz_$target: ${seconds}s" >&2
  if ! (cd "$build" && "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=65536 \
          -print_final_stats=0 "$corpus" >"$build/fuzz_$target.log" 2>&1); then
    echo "fuzz_$target failed; see $build/fuzz_$target.log" >&2
    tail -n 60 "$build/fuzz_$target.log" >&2
    status=1
  fi
done
exit $status
