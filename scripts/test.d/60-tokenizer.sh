#!/usr/bin/env bash
# Fuzz smoke run of the tokenizer engine: builds the libFuzzer target with clang
# (address and undefined-behaviour sanitizers) and runs it for a short while.
# Fails on any crash, sanitizer report or leak.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${VELKOR_BUILD_DIR:-$root/build}/fuzz-tokenizer"
seconds="${VELKOR_FUZZ_SECONDS:-20}"
cxx="${VELKOR_FUZZ_CXX:-clang++}"
mkdir -p "$build"

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -ffp-contract=off -fsanitize=fuzzer-no-link,address,undefined
       -fno-sanitize-recover=undefined -I"$root/src" $(pkg-config --cflags libpcre2-8 icu-uc))
libs=($(pkg-config --libs libpcre2-8 icu-uc icu-i18n) -lfmt -pthread)
sources=("$root"/src/tokenizer/*.cpp "$root"/src/common/{unicode,error,worker_pool}.cpp)

objs=()
pids=()
for src in "${sources[@]}"; do
  obj="$build/$(basename "$(dirname "$src")")_$(basename "${src%.cpp}").o"
  if [[ ! -e "$obj" || "$src" -nt "$obj" || "$0" -nt "$obj" ]] || \
     find "$root/src/tokenizer" "$root/src/common" -name '*.h' -newer "$obj" | grep -q .; then
    "$cxx" "${flags[@]}" -c "$src" -o "$obj" &
    pids+=($!)
  fi
  objs+=("$obj")
done
for pid in "${pids[@]}"; do
  wait "$pid" || { echo "tokenizer fuzz build failed" >&2; exit 1; }
done

exe="$build/fuzz_tokenizer"
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/tests/tokenizer/fuzz_tokenizer.cpp" "${objs[@]}" "${libs[@]}" -o "$exe"
corpus="$build/corpus"
mkdir -p "$corpus"
# Seeds: a few texts (leading byte 1: through the fixed tokenizers) and files (leading byte 0).
printf '\001Hello <|begin_of_text|> w\303\266rld  123 \360\237\230\200\n' > "$corpus/text"
printf '\000{"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a b"]}}' > "$corpus/file"
echo "fuzz_tokenizer: ${seconds}s" >&2
if ! (cd "$build" && VELKOR_ROOT="$root" "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
        -max_len=16384 -print_final_stats=0 "$corpus" >"$build/fuzz_tokenizer.log" 2>&1); then
  echo "fuzz_tokenizer failed; see $build/fuzz_tokenizer.log" >&2
  tail -n 60 "$build/fuzz_tokenizer.log" >&2
  exit 1
fi
