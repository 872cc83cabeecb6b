#!/usr/bin/env bash
# Sourced by test.sh and sanitize.sh: makes sure GoogleTest's headers are there for the core tests,
# installing Debian's libgtest-dev when running as root, else stopping with what to install.
# $1 names the calling script in the message.
if [ ! -f /usr/include/gtest/gtest.h ] && [ ! -f /usr/local/include/gtest/gtest.h ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
  else
    echo "${1:-meshcoll}: GoogleTest headers missing; install Debian's libgtest-dev" >&2
    exit 1
  fi
fi
