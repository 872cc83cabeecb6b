#!/usr/bin/env bash
# Creates .venv with the interpreter that .python-version names first (CPython 3.10), and installs
# meshcoll into it with its runtime and test dependencies. Sourced by demo.sh and test.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

want=$(head -n 1 .python-version | tr -d '[:space:]')
py=""
if command -v pyenv >/dev/null 2>&1 && [ -x "$(pyenv root)/versions/$want/bin/python" ]; then
  py="$(pyenv root)/versions/$want/bin/python"
elif [ -x "$HOME/.pyenv/versions/$want/bin/python" ]; then
  py="$HOME/.pyenv/versions/$want/bin/python"
elif command -v "python${want%.*}" >/dev/null 2>&1; then
  py=$(command -v "python${want%.*}")
else
  echo "setup: CPython $want not found (pyenv versions, or python${want%.*} on PATH)" >&2
  exit 1
fi

venv="$root/.venv"
if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != tuple(map(int, "'"${want%.*}"'".split("."))))'; then
  rm -rf "$venv"
  "$py" -m venv "$venv"
fi
export PATH="$venv/bin:$PATH"
python -m pip install -q --upgrade pip
python -m pip install -q "numpy>=2,<3" ${MESHCOLL_EXTRA_PIP:-}
# CI builds with warnings as errors.
if [ "${CI:-}" = true ]; then export CMAKE_ARGS="${CMAKE_ARGS:-} -DMESHCOLL_WERROR=ON"; fi
python -m pip install -q --force-reinstall --no-deps .
