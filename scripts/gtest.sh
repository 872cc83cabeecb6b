#!/usr/bin/env bash
# The one GoogleTest guard, sourced by every script that builds the C++ core tests (test.sh, sanitize.sh,
# fuzz.sh): installs Debian's libgtest-dev when the headers are missing. $1 names the caller.
source "$(dirname "${BASH_SOURCE[0]}")/debian.sh"
if [ ! -f /usr/include/gtest/gtest.h ] && [ ! -f /usr/local/include/gtest/gtest.h ]; then
  debian_install "${1:-meshcoll}" libgtest-dev
fi
