#!/usr/bin/env bash
# Sourced by scripts/sanitize.sh and scripts/fuzz.sh: builds the AddressSanitizer + UndefinedBehaviorSanitizer
# variant of the core tests and the extension (GCC, in build/sanitize) with the failure-injection tools,
# and defines `sanitized_python`, which runs the venv's interpreter on that module with the sanitizer
# runtime preloaded. Expects $root (the repository) and the venv of scripts/setup.sh (CPython 3.10: the
# suppressions and the failure-injection tools are written for that interpreter).
set -euo pipefail

asan_rt=$(gcc -print-file-name=libasan.so)
ubsan_rt=$(gcc -print-file-name=libubsan.so)
if [ ! -e "$asan_rt" ] || [ ! -e "$ubsan_rt" ]; then
  echo "sanitizer: GCC's libasan.so / libubsan.so not found (gcc -print-file-name)" >&2
  exit 1
fi
san_build="$root/build/sanitize"
san_py="$root/.venv/bin/python"
want=$(head -n 1 "$root/.python-version" | cut -d. -f1,2)
if ! "$san_py" -c 'import sys; sys.exit(sys.version_info[:2] != tuple(map(int, sys.argv[1].split("."))))' "$want"; then
  echo "sanitizer: runs on CPython $want only (the venv of scripts/setup.sh); found $("$san_py" -V 2>&1)" >&2
  exit 1
fi
# -O1 without NDEBUG: readable stacks, and assertions stay on.
cmake -S "$root" -B "$san_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DMESHCOLL_SANITIZE=ON -DMESHCOLL_BUILD_TESTS=ON \
  -DMESHCOLL_WERROR="$MESHCOLL_WERROR" -DPython_EXECUTABLE="$san_py" >/dev/null
cmake --build "$san_build"
bash "$root/tests/failinject/build.sh" "$san_build/failinject" "$san_py"

# halt_on_error with -fno-sanitize-recover: the first report ends the process with a failing status.
# allocator_may_return_null: a request that cannot be met returns null as in a release build, so the
# MemoryError paths run instead of the sanitizer aborting.
asan_common="halt_on_error=1:abort_on_error=0:exitcode=86:allocator_may_return_null=1:detect_leaks=1"
asan_common+=":detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87"
export LSAN_OPTIONS="suppressions=$root/tools/lsan.supp:print_suppressions=0"

# The interpreter is not built with the sanitizer, so its runtime is preloaded; the allocation
# interposer comes in front of it (hence verify_asan_link_order=0). PYTHONMALLOC=malloc sends every
# object to the sanitizer's heap, and the slow unwinder gives leak stacks through the interpreter,
# which the suppressions match. SANITIZER_LEAKS=0 (the fuzzer's choice: it looks for crashes and memory
# errors, the test suite for leaks) skips the leak check and keeps the fast unwinder, several times faster.
sanitized_python() {
  local leaks=":fast_unwind_on_malloc=0"
  [ "${SANITIZER_LEAKS:-1}" = 0 ] && leaks=":detect_leaks=0"
  LD_PRELOAD="$san_build/failinject/libfailinject.so $asan_rt $ubsan_rt" \
    ASAN_OPTIONS="$asan_common:verify_asan_link_order=0$leaks" \
    PYTHONMALLOC=malloc PYTHONFAULTHANDLER=1 PYTHONPATH="$san_build:$san_build/failinject" "$san_py" "$@"
}

if ! sanitized_python -c 'import sys, meshcoll; sys.exit(not meshcoll.__file__.startswith(sys.argv[1]))' "$san_build"; then
  echo "sanitizer: the sanitized module is not the one imported" >&2
  exit 1
fi
