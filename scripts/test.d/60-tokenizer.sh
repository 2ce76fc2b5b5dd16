#!/usr/bin/env bash
# Fuzz smoke run of the tokenizer engine.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib/fuzz.sh"
root="$fuzz_root"
build="${VELKOR_BUILD_DIR:-$root/build}/fuzz-tokenizer"
mkdir -p "$build"

fuzz_flags libpcre2-8 icu-uc
libs=($(pkg-config --libs libpcre2-8 icu-uc icu-i18n) -lfmt -pthread)
fuzz_objects "$build" "$root/src/tokenizer" "$root/src/common" -- \
  "$root"/src/tokenizer/*.cpp "$root"/src/common/{unicode,error,pcre2,read_file,utf8,white_space,worker_pool}.cpp

exe="$build/fuzz_tokenizer"
"$fuzz_cxx" "${fuzz_cflags[@]}" -fsanitize=fuzzer "$root/tests/tokenizer/fuzz_tokenizer.cpp" "${fuzz_objs[@]}" "${libs[@]}" -o "$exe"
corpus="$build/corpus"
mkdir -p "$corpus"
# Seeds: a few texts (leading byte 1: through the fixed tokenizers) and files (leading byte 0).
printf '\001Hello <|begin_of_text|> w\303\266rld  123 \360\237\230\200\n' > "$corpus/text"
printf '\000{"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a b"]}}' > "$corpus/file"
fuzz_run fuzz_tokenizer "$exe" "$corpus" 16384
