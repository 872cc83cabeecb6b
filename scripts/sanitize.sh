#!/usr/bin/env bash
# The sanitizer suite: builds the core tests and the extension with AddressSanitizer and
# UndefinedBehaviorSanitizer (GCC, in build/sanitize) and runs the whole C++ suite and the whole Python
# suite under them, the failure-injection tests included (the allocation interposer sits in front of
# the sanitizer's allocator). Any sanitizer report fails the run: memory errors and undefined behaviour
# stop the process at once, and a leak reported at exit that tools/lsan.supp does not name (it names
# only what the interpreter, NumPy and the loader keep) fails it too.
# Usage: bash scripts/sanitize.sh [pytest arguments]     (needs g++, libgtest-dev, CPython 3.10)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

source scripts/gtest.sh sanitize
source scripts/setup.sh test
source scripts/sanitizer-env.sh

echo "== C++ core tests under ASan + UBSan"
(cd "$san_build" && ASAN_OPTIONS="$asan_common" ctest --output-on-failure -j2)

echo "== Python tests under ASan + UBSan"
# The stub check runs the type checker over the stubs: none of it is meshcoll's native code.
# --capture=sys: a sanitizer report ends the process inside a test, so it must reach the real standard
# error rather than the file descriptor pytest captures and would never print.
# Plugins other packages in the venv register (the benchmark peers bring some) are not loaded: their
# native code is not meshcoll's, and what it keeps until exit is not for these suppressions to name.
export PYTEST_DISABLE_PLUGIN_AUTOLOAD=1
cd tests/python && sanitized_python -m pytest -q -p no:cacheprovider --capture=sys --ignore=test_stubs.py "$@" .
