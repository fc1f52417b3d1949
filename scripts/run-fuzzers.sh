#!/usr/bin/env bash
# Builds every fuzz target (clang, libFuzzer, ASan + UBSan) in its own tree and runs each for a bounded
# time or number of executions on its seed corpus; fails on any crash, sanitizer report, leak or
# time-out.
#
# A component registers a target with velk_add_fuzzer (see sdk/config-loader/fuzz/CMakeLists.txt),
# which writes <build>/fuzz-targets/<name>.txt: "binary <path>", "seed <dir>" lines, "arg <option>" lines.
#
# Environment: VELK_FUZZ_BUILD (build folder, default build-fuzz), VELK_FUZZ_SECONDS (per target,
# default 60), VELK_FUZZ_RUNS (executions per target, e.g. 10000000; the time limit is then off
# unless VELK_FUZZ_SECONDS is given too), VELK_FUZZ_TARGETS (space-separated subset of the target
# names), VELK_FUZZ_JOBS (targets run at once, default the number of cores), VELK_FUZZ_BUILD_JOBS
# (compile jobs of the build, default the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${VELK_FUZZ_BUILD:-build-fuzz}
RUNS_EACH=${VELK_FUZZ_RUNS:-}
if [ -n "$RUNS_EACH" ]; then
  if ! [[ "$RUNS_EACH" =~ ^[1-9][0-9]*$ ]]; then
    echo "VELK_FUZZ_RUNS must be a positive number of executions, not '$RUNS_EACH'." >&2
    exit 2
  fi
  SECONDS_EACH=${VELK_FUZZ_SECONDS:-0}  # 0: no time limit
  LIMIT="$RUNS_EACH runs"
else
  SECONDS_EACH=${VELK_FUZZ_SECONDS:-60}
  LIMIT="$SECONDS_EACH s"
fi
PARALLEL=${VELK_FUZZ_JOBS:-$(nproc)}
JOBS=${VELK_FUZZ_BUILD_JOBS:-$(nproc)}
for count in "$PARALLEL" "$JOBS"; do
  if ! [[ "$count" =~ ^[1-9][0-9]*$ ]]; then
    echo "VELK_FUZZ_JOBS and VELK_FUZZ_BUILD_JOBS must be positive numbers, not '$count'." >&2
    exit 2
  fi
done
MANIFESTS="$BUILD/fuzz-targets"
WORK="$BUILD/fuzz-run"

# Manifests are rewritten by every generation; drop those of targets that no longer exist.
rm -rf "$MANIFESTS"
FLAGS="-fsanitize=fuzzer-no-link"
cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  "-DCMAKE_C_FLAGS=$FLAGS" "-DCMAKE_CXX_FLAGS=$FLAGS" \
  -DVELK_SANITIZE=address,undefined -DCMAKE_UNITY_BUILD=ON \
  -DVELK_BUILD_FUZZ=ON -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCH=OFF -DVELK_BUILD_EMULATOR=OFF

targets=()
if [ -d "$MANIFESTS" ]; then
  for manifest in "$MANIFESTS"/*.txt; do
    [ -e "$manifest" ] || continue
    name=$(basename "$manifest" .txt)
    if [ -n "${VELK_FUZZ_TARGETS:-}" ] && [[ " $VELK_FUZZ_TARGETS " != *" $name "* ]]; then
      continue
    fi
    targets+=("$name")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "No fuzz targets registered."
  exit 0
fi
echo "Fuzz targets: ${targets[*]}"
cmake --build "$BUILD" -j "$JOBS" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0
export UBSAN_OPTIONS=print_stacktrace=1

# Runs one target; its output goes to $WORK/<name>.log, crash inputs to $WORK/<name>-artifacts/.
run_target() {
  local name=$1 binary="" seeds=() args=() key value
  while read -r key value; do
    case "$key" in
      binary) binary=$value ;;
      seed) seeds+=("$value") ;;
      arg) args+=("$value") ;;
    esac
  done <"$MANIFESTS/$name.txt"
  local corpus="$WORK/$name-corpus" artifacts="$WORK/$name-artifacts"
  rm -rf "$corpus" "$artifacts"
  mkdir -p "$corpus" "$artifacts"
  # New inputs go to the first (scratch) folder; the seed folders in the repository stay untouched.
  local limits=(-max_total_time="$SECONDS_EACH")
  if [ -n "$RUNS_EACH" ]; then limits+=(-runs="$RUNS_EACH"); fi
  "$binary" "${limits[@]}" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "${args[@]}" "$corpus" "${seeds[@]}" >"$WORK/$name.log" 2>&1
}

mkdir -p "$WORK"
declare -A pids=()
failed=()
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$PARALLEL" ]; do sleep 1; done
  echo "--- $name ($LIMIT)"
  run_target "$name" &
  pids[$name]=$!
done
for name in "${targets[@]}"; do
  if wait "${pids[$name]}"; then
    echo "$name: $(grep -E '^stat::number_of_executed_units' "$WORK/$name.log" | awk '{print $2}') runs" \
      "($(grep -E '^stat::average_exec_per_sec' "$WORK/$name.log" | awk '{print $2}')/s), no failure"
  else
    failed+=("$name")
    echo "=== $name FAILED (log: $WORK/$name.log; inputs: $WORK/$name-artifacts/) ==="
    tail -n 60 "$WORK/$name.log"
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "Fuzz targets failed: ${failed[*]}"
  exit 1
fi
echo "All fuzz targets passed."
