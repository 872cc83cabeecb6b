#!/usr/bin/env bash
# Bounded fuzzing. Builds the libFuzzer targets of fuzz/ (CMake with MESHCOLL_BUILD_FUZZ: clang++
# -fsanitize=fuzzer,address,undefined, in build/fuzz) and runs each from its committed seed corpus
# (fuzz/corpus/<target>) for a fixed time, then runs the Python-level fuzzer (fuzz/test_api_fuzz.py, hypothesis) against the sanitizer build of
# the module. A crash, a sanitizer report or a broken check fails the run; libFuzzer leaves the input
# that did it in build/fuzz/artifacts/, hypothesis prints the failing example.
# Usage: bash scripts/fuzz.sh [--ci] [--seconds N] [--profile ci|long]
#   --ci        30 s per libFuzzer target and the "ci" hypothesis profile (about 5 minutes on 2 cores)
#   default     300 s per target and the "long" profile; longer runs: --seconds 3600
# New inputs found go to build/fuzz/corpus/<target>; to keep one as a seed, copy it to fuzz/corpus/<target>.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

seconds=300
profile=long
while [ $# -gt 0 ]; do
  case "$1" in
    --ci) seconds=30; profile=ci ;;
    --seconds) seconds=$2; shift ;;
    --profile) profile=$2; shift ;;
    *) echo "fuzz: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

# clang with libFuzzer (Debian: clang and libclang-rt-14-dev); GoogleTest for the sanitizer build.
libfuzzer_works() {
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' |
    clang++ -x c++ -fsanitize=fuzzer - -o /tmp/meshcoll-fuzz-probe.$$ >/dev/null 2>&1
  local ok=$?
  rm -f /tmp/meshcoll-fuzz-probe.$$
  return $ok
}
source scripts/debian.sh
if ! command -v clang++ >/dev/null 2>&1 || ! libfuzzer_works; then
  debian_install fuzz clang libclang-rt-14-dev
  libfuzzer_works || { echo "fuzz: clang cannot link -fsanitize=fuzzer" >&2; exit 1; }
fi
source scripts/gtest.sh fuzz
source scripts/setup.sh test

# ---- libFuzzer targets (CMake's MESHCOLL_BUILD_FUZZ: ASan + UBSan, -O1 with assertions) ----
out="$root/build/fuzz"
mkdir -p "$out/artifacts"
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DMESHCOLL_BUILD_FUZZ=ON -DMESHCOLL_BUILD_MODULE=OFF \
  -DMESHCOLL_WERROR="$MESHCOLL_WERROR" >/dev/null
cmake --build "$out"
targets=(box_set triangle_contact mesh_queries simplifier)

export ASAN_OPTIONS="halt_on_error=1:allocator_may_return_null=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
for t in "${targets[@]}"; do
  echo "== libFuzzer: $t, ${seconds} s"
  mkdir -p "$out/corpus/$t"
  "$out/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$t-" "$out/corpus/$t" "fuzz/corpus/$t" 2>"$out/$t.log" || {
    tail -n 60 "$out/$t.log" >&2
    echo "fuzz: $t failed; the input is in $out/artifacts/" >&2
    exit 1
  }
  grep -E '^#[0-9]+[[:space:]]+DONE' "$out/$t.log" | tail -n 1 || true
done

# ---- the Python-level fuzzer, on the sanitizer build ----
source scripts/sanitizer-env.sh
echo "== hypothesis: the public API, profile $profile"
# --capture=sys lets a sanitizer report, which ends the process inside a test, reach standard error.
cd fuzz && MESHCOLL_FUZZ_PROFILE="$profile" SANITIZER_LEAKS=0 sanitized_python -m pytest -q -p no:cacheprovider \
  --capture=sys --durations=3 test_api_fuzz.py
