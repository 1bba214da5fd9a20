#!/usr/bin/env bash
# Installs the Debian packages the build needs, skipping those already present. With --test it
# also installs what the whole test suite needs: every list in scripts/packages/.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

lists=("$here/packages/build.txt")
if [[ "${1:-}" == "--test" ]]; then
  lists=("$here"/packages/*.txt)
fi

missing=()
while read -r package; do
  [[ -z "$package" || "$package" == \#* ]] && continue
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done < <(cat "${lists[@]}" | sort -u)
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ "$(id -u)" -ne 0 ]] && sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
