#!/usr/bin/env bash
# Sourced by the scripts that need tools from Debian's packages.
# debian_install CALLER PACKAGE...: installs the packages when running as root, else stops with what
# to install; CALLER names the script in the message.
debian_install() {
  local caller=$1
  shift
  if [ "$(id -u)" != 0 ]; then
    echo "$caller: missing $*; install Debian's packages: apt-get install $*" >&2
    exit 1
  fi
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}
