#!/usr/bin/env bash
# Sets up .venv with meshcoll and runs the demo.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
MESHCOLL_EXTRA_PIP="${MESHCOLL_EXTRA_PIP:-matplotlib}" source scripts/setup.sh
python examples/demo.py "$@"
