#!/usr/bin/env bash
# Failure injection against the installed release module: builds the allocation interposer and the
# test extension of tests/failinject/ into build/failinject and runs tests/python/test_failure_injection.py
# with the interposer preloaded. The module itself is the one scripts/test.sh installed into .venv,
# unchanged: it reads no setting, and the interposer only watches the allocations its code makes.
# Usage: bash scripts/failinject.sh [--python X.Y] [pytest arguments]
#   --python X.Y   the module installed in .venv-X.Y by scripts/test.sh --python X.Y
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

setup_args=()
tools="$root/build/failinject"
if [ "${1:-}" = --python ]; then
  setup_args=(--python "$2")
  tools="$root/build/failinject-$2"
  shift 2
fi
# The release module of scripts/test.sh, reinstalled only if the sources changed since.
source scripts/setup.sh "${setup_args[@]}" test
bash tests/failinject/build.sh "$tools" "$py"

cd tests/python
export LD_PRELOAD="$tools/libfailinject.so"
export PYTHONPATH="$tools"
"$py" -c 'import sys, meshcoll; sys.exit("site-packages" not in meshcoll.__file__)' || {
  echo "failinject: meshcoll is not imported from the installed package" >&2
  exit 1
}
"$py" -m pytest -q -p no:cacheprovider "$@" test_failure_injection.py
