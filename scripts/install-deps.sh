#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are missing.
# Runs of it from one tree wait for each other, by a lock on this file
# (scripts/test.sh runs steps side by side, and apt-get takes one install at
# a time).
set -euo pipefail
exec 9<"$0"
flock 9
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# Another program's apt-get (not one of these scripts) is waited for too.
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
