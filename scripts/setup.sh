#!/usr/bin/env bash
# The one venv set-up, sourced by every script that needs meshcoll installed:
#   source scripts/setup.sh [--python X.Y] [EXTRA]
# Makes the venv (.venv for the interpreter that .python-version names first, CPython 3.10; .venv-X.Y
# for --python X.Y, found among pyenv's versions), installs meshcoll into it with the packages that
# pyproject.toml's optional-dependency group EXTRA lists (test, demo, ...), and puts the venv first on
# PATH. Sets venv, py (its interpreter) and MESHCOLL_WERROR (ON under CI=true, which every build of the
# scripts passes on: the one switch for warnings as errors).
# Nothing is reinstalled when nothing changed: the venv records a stamp of the sources and build
# settings of the installed module, and the groups already installed for this pyproject.toml.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

setup_want=$(head -n 1 .python-version | tr -d '[:space:]')
venv="$root/.venv"
setup_extra=""
while [ $# -gt 0 ]; do
  case "$1" in
    --python)
      setup_want=$2
      [ "$setup_want" = "$(head -n 1 .python-version | cut -d. -f1,2)" ] || venv="$root/.venv-$setup_want"
      shift ;;
    *) setup_extra=$1 ;;
  esac
  shift
done
setup_minor=$(echo "$setup_want" | cut -d. -f1,2)

# The interpreter: pyenv's version of that name, or its newest X.Y.*, or pythonX.Y on PATH.
setup_find_python() {
  local r best
  for r in "$(pyenv root 2>/dev/null || true)" "$HOME/.pyenv"; do
    [ -n "$r" ] || continue
    if [ -x "$r/versions/$setup_want/bin/python" ]; then echo "$r/versions/$setup_want/bin/python"; return; fi
    best=$(ls -d "$r/versions/$setup_minor".* 2>/dev/null | sort -V | tail -n 1)
    if [ -n "$best" ] && [ -x "$best/bin/python" ]; then echo "$best/bin/python"; return; fi
  done
  command -v "python$setup_minor" || true
}

if [ ! -x "$venv/bin/python" ] ||
   ! "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != tuple(map(int, sys.argv[1].split("."))))' "$setup_minor"; then
  setup_py=$(setup_find_python)
  if [ -z "$setup_py" ]; then
    echo "setup: CPython $setup_want not found (pyenv install $setup_want, or python$setup_minor on PATH)" >&2
    exit 1
  fi
  rm -rf "$venv"
  "$setup_py" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
fi
py="$venv/bin/python"
export PATH="$venv/bin:$PATH"

MESHCOLL_WERROR=OFF
[ "${CI:-}" = true ] && MESHCOLL_WERROR=ON
export MESHCOLL_WERROR
export CMAKE_ARGS="${CMAKE_ARGS:-} -DMESHCOLL_WERROR=$MESHCOLL_WERROR"

# What the installed module was built from: every file of the package and its build settings.
setup_build_stamp() {
  {
    find core decimate module stubs -type f ! -name '*.pyc' | LC_ALL=C sort | xargs sha256sum
    sha256sum CMakeLists.txt pyproject.toml README.md LICENSE
    echo "$CMAKE_ARGS"
    "$py" -c 'import sys; print(sys.version)'
  } | sha256sum | cut -d' ' -f1
}
setup_build=$(setup_build_stamp)
setup_deps=$(sha256sum pyproject.toml | cut -d' ' -f1)
setup_build_file="$venv/.meshcoll-build"
setup_deps_file="$venv/.meshcoll-extras"
setup_installed=""
[ -f "$setup_deps_file" ] && [ "$(head -n 1 "$setup_deps_file")" = "$setup_deps" ] && setup_installed=$(tail -n +2 "$setup_deps_file")

if ! printf '%s\n' "$setup_installed" | grep -qx -- "${setup_extra:-base}"; then
  # pip builds and installs meshcoll with the group's packages.
  rm -f "$setup_build_file"
  python -m pip install -q ".${setup_extra:+[$setup_extra]}"
  printf '%s\n' "$setup_deps" $setup_installed "${setup_extra:-base}" | awk '!seen[$0]++' >"$setup_deps_file"
  echo "$setup_build" >"$setup_build_file"
elif [ ! -f "$setup_build_file" ] || [ "$(cat "$setup_build_file")" != "$setup_build" ]; then
  python -m pip install -q --force-reinstall --no-deps .
  echo "$setup_build" >"$setup_build_file"
fi
