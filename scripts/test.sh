#!/usr/bin/env bash
# Runs every test: builds and runs the C++ core tests with ctest, then installs the module into .venv
# and runs the Python tests with pytest.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

source scripts/gtest.sh test

MESHCOLL_EXTRA_PIP="pytest cmake ninja mypy==2.5.0" source scripts/setup.sh

werror=OFF
[ "${CI:-}" = true ] && werror=ON
cmake -S . -B build/core-tests -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DMESHCOLL_BUILD_MODULE=OFF -DMESHCOLL_BUILD_TESTS=ON -DMESHCOLL_WERROR=$werror >/dev/null
cmake --build build/core-tests
(cd build/core-tests && ctest --output-on-failure)

# The benchmark runner must run; its timings are never checked.
mkdir -p build
python benchmarks/run.py --quick --out build/bench-quick >/dev/null 2>build/bench-quick.log \
  || { cat build/bench-quick.log >&2; exit 1; }

# Run from outside the tree so that the installed module, not the sources, is imported.
cd tests/python && python -m pytest -q "$@" .
