#!/usr/bin/env bash
# Sets up .venv with meshcoll and the `demo` group of pyproject.toml (rebuilding the module only when
# its sources changed) and runs the demo.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
source scripts/setup.sh demo
python examples/demo.py "$@"
