#!/usr/bin/env bash
# Installs the Debian packages the build needs (and, with --test, the test suite too),
# skipping those already present.
set -euo pipefail

packages=(g++ cmake ninja-build make pkg-config libboost1.81-dev libsqlite3-dev libicu-dev)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(libgtest-dev)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ "$(id -u)" -ne 0 ]] && sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
