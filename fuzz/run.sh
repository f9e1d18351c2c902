#!/usr/bin/env bash
# Builds the decoder fuzz target with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, writes the seed corpus and fuzzes each format
# for FUZZ_SECONDS (default 30). A finding ends the script with an error; its
# input is kept under the build folder's findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-30}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSAPLANE_FUZZ=ON -DTESSAPLANE_SANITIZE=ON \
  -DTESSAPLANE_TESTS=OFF -DTESSAPLANE_BENCH=OFF -DTESSAPLANE_PYTHON=OFF
cmake --build "$build" --target fuzz_decode make_seeds

rm -rf "$build/seeds"
"$build/fuzz/make_seeds" "$build/seeds"
mkdir -p "$build/findings"
for format in jpg png tif webp; do
  echo "Fuzzing the $format decoder for ${seconds}s"
  mkdir -p "$build/corpus/$format"
  TESSAPLANE_FUZZ_FORMAT=$format "$build/fuzz/fuzz_decode" \
    -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$format-" "$build/corpus/$format" "$build/seeds/$format"
done
