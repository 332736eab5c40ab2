#!/usr/bin/env bash
# Coverage-guided fuzzing of every input surface (targets in fuzz/, notes in
# docs/fuzzing.md). Needs clang and libFuzzer (scripts/install-deps.sh).
#
#   scripts/fuzz.sh build                 configure and build build/fuzz (clang, ASan, UBSan)
#   scripts/fuzz.sh list                  the target names
#   scripts/fuzz.sh run TARGET [-time S | -runs N] [libFuzzer flags...]
#                                         a campaign on fuzz/corpus/TARGET; new inputs
#                                         collect in build/fuzz/work/TARGET
#   scripts/fuzz.sh merge TARGET          adds the work inputs that bring new coverage
#                                         to fuzz/corpus/TARGET
#   scripts/fuzz.sh seeds                 rewrites the seed-* files of fuzz/corpus
#   scripts/fuzz.sh ci [SECONDS]          every target for SECONDS (default 20) on its
#                                         corpus; fails on the first crash, hang or leak
#                                         (wall-time limit 10 s per input unless
#                                         ORBISTO_FUZZ_TIMEOUT says otherwise: the CPU-time
#                                         limit of 1 s is the hang criterion)
#
# Campaigns run under `nice -n 19`. An input that takes more than 1 s of CPU
# time aborts inside the target (fuzz/fixtures.h, CpuBudget); libFuzzer's
# -timeout (wall time) is ORBISTO_FUZZ_TIMEOUT seconds, default 1: raise it
# on a busy machine, where a starved campaign would report false hangs. Crashing inputs land in
# build/fuzz/artifacts/TARGET/. Set ORBISTO_FUZZ_SHEETS=a.sheet:b.sheet to
# fuzz the query target against real sheets instead of the fixtures.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD="$ROOT/build/fuzz"
TARGETS=(sheet fst admin profile model query csv json geojson osm)
[ -x .venv/bin/cmake ] && export PATH="$ROOT/.venv/bin:$PATH"

# Longest input per target: seeds fit, and short inputs mutate fast.
max_len() {
  case "$1" in
    sheet) echo 12000 ;;
    fst | profile | model | admin) echo 4096 ;;
    query) echo 1200 ;;
    *) echo 4096 ;;
  esac
}

build() {
  CC="${CC:-clang}" CXX="${CXX:-clang++}" cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORBISTO_FUZZ=ON -DORBISTO_BUILD_TESTS=OFF -DORBISTO_BUILD_PYTHON=OFF >/dev/null
  local jobs
  jobs="$(nproc 2>/dev/null || echo 2)"
  cmake --build "$BUILD" -j"$jobs" --target orbisto-fuzz-seeds $(printf 'fuzz_%s ' "${TARGETS[@]}")
}

flags() {
  local t="$1"
  echo -timeout="${ORBISTO_FUZZ_TIMEOUT:-1}" -rss_limit_mb=2048 -max_len="$(max_len "$t")" -dict="$ROOT/fuzz/dict/$t.dict" \
    -artifact_prefix="$BUILD/artifacts/$t/" -print_final_stats=1
}

run() {
  local t="$1"
  shift
  mkdir -p "$BUILD/work/$t" "$BUILD/artifacts/$t"
  # shellcheck disable=SC2046
  nice -n 19 "$BUILD/fuzz/fuzz_$t" $(flags "$t") "$@" "$BUILD/work/$t" "$ROOT/fuzz/corpus/$t"
}

case "${1:-}" in
  build) build ;;
  list) printf '%s\n' "${TARGETS[@]}" ;;
  run)
    [ $# -ge 2 ] || { echo "usage: scripts/fuzz.sh run TARGET [libFuzzer flags]" >&2; exit 2; }
    t="$2"
    shift 2
    args=()
    while [ $# -gt 0 ]; do
      case "$1" in
        -time) args+=("-max_total_time=$2"); shift 2 ;;
        -runs) args+=("-runs=$2"); shift 2 ;;
        *) args+=("$1"); shift ;;
      esac
    done
    run "$t" "${args[@]}"
    ;;
  merge)
    t="$2"
    mkdir -p "$BUILD/work/$t"
    # shellcheck disable=SC2046
    nice -n 19 "$BUILD/fuzz/fuzz_$t" $(flags "$t") -merge=1 "$ROOT/fuzz/corpus/$t" "$BUILD/work/$t"
    ;;
  seeds)
    "$BUILD/fuzz/orbisto-fuzz-seeds" "$ROOT/fuzz/corpus"
    ;;
  ci)
    seconds="${2:-20}"
    export ORBISTO_FUZZ_TIMEOUT="${ORBISTO_FUZZ_TIMEOUT:-10}"
    build
    for t in "${TARGETS[@]}"; do
      work="$(mktemp -d)"
      mkdir -p "$BUILD/artifacts/$t"
      echo "fuzz $t: ${seconds}s on $(ls "$ROOT/fuzz/corpus/$t" | wc -l) corpus inputs"
      # shellcheck disable=SC2046
      if ! "$BUILD/fuzz/fuzz_$t" $(flags "$t") -max_total_time="$seconds" "$work" "$ROOT/fuzz/corpus/$t" \
        >"$BUILD/fuzz-$t.log" 2>&1; then
        tail -n 60 "$BUILD/fuzz-$t.log"
        rm -rf "$work"
        echo "fuzz $t: FAILED (input in $BUILD/artifacts/$t/)"
        echo "fuzz: 0 passed, 1 failed"
        exit 1
      fi
      grep -E '^#[0-9]+.*DONE' "$BUILD/fuzz-$t.log" | tail -n 1 || true
      rm -rf "$work"
    done
    echo "fuzz: ${#TARGETS[@]} passed, 0 failed"
    ;;
  *)
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
    exit 2
    ;;
esac
