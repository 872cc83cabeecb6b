#!/usr/bin/env bash
# Runs every test: builds and runs the C++ core tests with ctest, installs the module into .venv with
# the `test` group of pyproject.toml, runs the benchmark runner's smoke test, then the Python tests with
# pytest against the installed module.
# Usage: bash scripts/test.sh [--python X.Y] [pytest arguments]
#   --python X.Y   another interpreter (pyenv's), in its own .venv-X.Y: the module built for it and the
#                  Python suite; the C++ suite and the benchmark smoke test do not depend on it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

python_version=""
if [ "${1:-}" = --python ]; then
  python_version=$2
  shift 2
fi

if [ -z "$python_version" ]; then
  source scripts/gtest.sh test
  source scripts/setup.sh test
  cmake -S . -B build/core-tests -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DMESHCOLL_BUILD_MODULE=OFF -DMESHCOLL_BUILD_TESTS=ON -DMESHCOLL_WERROR="$MESHCOLL_WERROR" >/dev/null
  cmake --build build/core-tests
  (cd build/core-tests && ctest --output-on-failure)

  # The benchmark runner must run; its timings are never checked.
  mkdir -p build
  python benchmarks/run.py --quick --out build/bench-quick >/dev/null 2>build/bench-quick.log \
    || { cat build/bench-quick.log >&2; exit 1; }
else
  source scripts/setup.sh --python "$python_version" test
  echo "== Python suite on $(python -c 'import platform; print(platform.python_implementation(), platform.python_version())')"
fi

# Run from outside the tree so that the installed module, not the sources, is imported.
cd tests/python && python -m pytest -q "$@" .
