#!/usr/bin/env bash
# Bounded fuzzing. Builds the libFuzzer targets of fuzz/ (clang++ -fsanitize=fuzzer,address,undefined,
# in build/fuzz) and runs each from its committed seed corpus (fuzz/corpus/<target>) for a fixed time,
# then runs the Python-level fuzzer (fuzz/test_api_fuzz.py, hypothesis) against the sanitizer build of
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
missing=()
command -v clang++ >/dev/null 2>&1 && libfuzzer_works || missing+=(clang libclang-rt-14-dev)
[ -f /usr/include/gtest/gtest.h ] || [ -f /usr/local/include/gtest/gtest.h ] || missing+=(libgtest-dev)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "fuzz: missing ${missing[*]}; install them from Debian's packages" >&2
    exit 1
  fi
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  libfuzzer_works || { echo "fuzz: clang cannot link -fsanitize=fuzzer" >&2; exit 1; }
fi
if ! .venv/bin/python -c 'import numpy, pytest, cmake, ninja, hypothesis' >/dev/null 2>&1; then
  if [ -x .venv/bin/python ] && .venv/bin/python -c 'import numpy, pytest, cmake, ninja' >/dev/null 2>&1; then
    .venv/bin/python -m pip install -q hypothesis
  else
    MESHCOLL_EXTRA_PIP="pytest cmake ninja hypothesis" source scripts/setup.sh
  fi
fi
export PATH="$root/.venv/bin:$PATH"

# ---- libFuzzer targets ----
out="$root/build/fuzz"
mkdir -p "$out/obj" "$out/artifacts"
flags=(-std=c++17 -O1 -g -ffp-contract=off -fno-fast-math -fno-exceptions -Wall -Wextra -Werror
       -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -I"$root")
objects=()
for src in core/*.cpp decimate/*.cpp; do
  obj="$out/obj/$(basename "${src%.cpp}").o"
  objects+=("$obj")
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find core decimate -name '*.hpp' -newer "$obj" -print -quit)" ]; then
    clang++ "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj" &
  fi
done
wait
targets=(box_set triangle_contact mesh_queries simplifier)
for t in "${targets[@]}"; do
  clang++ "${flags[@]}" -fsanitize=fuzzer "${objects[@]}" "fuzz/fuzz_$t.cpp" -o "$out/fuzz_$t"
done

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
