#!/usr/bin/env bash
# Installs with apt-get those of the named Debian packages that are not installed yet;
# with no names, those of the set-up's list (scripts/packages.txt).
# Usage: scripts/install-missing.sh [package...]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/packages.sh"

if [ $# -gt 0 ]; then
  wanted=("$@")
else
  mapfile -t wanted < <(quarn_packages "$here/scripts/packages.txt")
fi

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "Debian packages: all ${#wanted[@]} needed are installed."
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=(env DEBIAN_FRONTEND=noninteractive)
elif command -v sudo >/dev/null; then
  # sudo drops DEBIAN_FRONTEND from the environment; env passes it on.
  as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
else
  echo "Missing Debian packages: ${missing[*]}; install them as root with: apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
echo "Installing ${#missing[@]} Debian packages with apt-get: ${missing[*]}"
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
