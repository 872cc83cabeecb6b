#!/usr/bin/env bash
# Builds the failure-injection tools into OUT_DIR for the interpreter PYTHON:
#   libfailinject.so            the allocation interposer, for LD_PRELOAD
#   _failinject<EXT_SUFFIX>     the test extension that drives it and the interpreter's allocator hooks
# Usage: build.sh OUT_DIR PYTHON
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=$1
py=$2
mkdir -p "$out"
cc=${CC:-gcc}
include=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
suffix=$("$py" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
flags=(-O1 -g -fno-omit-frame-pointer -fPIC -shared -Wall -Wextra -fvisibility=hidden)
# Warnings are errors when the build's switch says so (scripts/setup.sh sets it under CI=true).
if [ "${MESHCOLL_WERROR:-OFF}" = ON ]; then flags+=(-Werror); fi
# No sanitizer here: the interposer sits in front of the sanitizer's allocator and must not call it
# except through the functions it forwards to.
"$cc" "${flags[@]}" -fno-optimize-sibling-calls "$here/interpose.c" -o "$out/libfailinject.so" -ldl
"$cc" "${flags[@]}" -fvisibility=default -I"$include" "$here/pyfail.c" -o "$out/_failinject$suffix" -ldl
