#!/usr/bin/env bash
# Builds the bot and the benchmarks in Release mode into build-bench/ and
# runs them: the micro-benchmarks of the per-line path, then the
# whole-process benchmark (the flood over plain text and over TLS against
# the strict floor and the bare floor, consoles to /dev/null, 1,500,000
# lines, 7 interleaved rounds; a 10 MiB line; paced cards). Arguments go to
# the whole-process benchmark, for example
#   bench/run.sh --lines 200000 --rounds 1 --cards 10
#   bench/run.sh --bot build/chorusdeck --plain
#   bench/run.sh --eventsub --plain --skip-floor   # and the EventSub event path
# See BENCHMARKS.md.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --dev
# -O2 as in the shipped build; g++ 12 at -O3 warns falsely (-Wrestrict) in
# std::string, which -Werror would turn into a failed build.
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -g -DNDEBUG" \
  -DCHORUSDECK_TESTS=OFF -DCHORUSDECK_BENCH=ON -DCHORUSDECK_WERROR=ON >/dev/null
ninja -C build-bench

echo "== micro-benchmarks"
# On one CPU (the last), so that the figures do not depend on migrations.
taskset -c "$(($(nproc) - 1))" ./build-bench/bench/chorusdeck_micro_bench --benchmark_min_time=0.5
echo
echo "== whole process"
./build-bench/bench/chorusdeck_throughput "$@"
