#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang 14 with AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/, replays the saved
# reproducers in fuzz/regressions/, then fuzzes each target for the given
# number of seconds (default 30: twelve targets take six of the minutes CI
# has), starting from the seeds in fuzz/corpus/.
# Fails if any input crashes, leaks, hangs or breaks a target's checks; the
# input is kept in build-fuzz/artifacts/<target>/.
#   scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
./scripts/install-deps.sh --dev

CC=clang-14 CXX=clang++-14 cmake -S fuzz -B build-fuzz -G Ninja >/dev/null
ninja -C build-fuzz

# target:max_len:seeds (a directory of fuzz/corpus/). Lines up to 8 KiB for
# the pure targets (the service's tagged lines reach about 3 KiB), 16 KiB for
# the tags (to cross the tag block's bound of 8 KiB); up to
# 64 KiB (twice the line bound) through the whole handler; the reader gets
# room for several overlong lines; the overlay's requests cross its 64 KiB
# bound on a head, a card's text is far under 4 KiB, and an identity answer
# crosses both its 16 KiB head and its 64 KiB body.
targets=(
  fuzz_line_patterns:8192:fuzz_chat_line
  fuzz_tags:16384:fuzz_chat_line
  fuzz_command:8192:fuzz_command
  fuzz_visible_text:8192:fuzz_chat_line
  fuzz_console:8192:fuzz_chat_line
  fuzz_line_reader:262144:fuzz_line_reader
  fuzz_chat_line:65536:fuzz_chat_line
  fuzz_bonus_file:65536:fuzz_bonus_file
  fuzz_credentials:65536:fuzz_credentials
  fuzz_card_json:4096:fuzz_card_json
  fuzz_overlay_request:70000:fuzz_overlay_request
  fuzz_identity_answer:70000:fuzz_identity_answer
  fuzz_eventsub_message:8192:fuzz_eventsub_message
  fuzz_dock_body:2048:fuzz_dock_body
)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:quarantine_size_mb=64
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for entry in "${targets[@]}"; do
  IFS=: read -r target max_len seeds <<<"$entry"
  binary=build-fuzz/$target
  work=build-fuzz/corpus/$target
  artifacts=build-fuzz/artifacts/$target/
  log=build-fuzz/logs/$target.log
  mkdir -p "$work" "$artifacts" build-fuzz/logs
  ok=1

  reproducers=(fuzz/regressions/"$target"/*)
  if [[ -e ${reproducers[0]} ]]; then
    echo "== $target: replaying ${#reproducers[@]} saved reproducer(s)"
    if ! "$binary" -rss_limit_mb=2048 "${reproducers[@]}" >"$log.replay" 2>&1; then
      echo "$target: a saved reproducer still fails:"
      grep -E 'Running:|ERROR|SUMMARY|invariant failed' "$log.replay" | head -20
      ok=0
    fi
  fi

  echo "== $target: fuzzing for ${seconds}s"
  # New inputs go to the first directory (build-fuzz/), so the seeds in
  # fuzz/corpus/ stay as committed.
  if "$binary" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts" \
    "$work" "fuzz/corpus/$seeds" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done' "$log" | tr '\n' ' '
    echo
  else
    echo "$target: FAILED (log: $log)"
    grep -E 'ERROR|SUMMARY|invariant failed|Test unit written' "$log" | head -20
    ok=0
  fi
  ((ok)) || failed+=("$target")
done

if ((${#failed[@]})); then
  echo "fuzzing: ${#failed[@]} of ${#targets[@]} targets FAILED: ${failed[*]}"
  exit 1
fi
echo "fuzzing: all ${#targets[@]} targets clean"
