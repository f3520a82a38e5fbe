#!/usr/bin/env bash
# Installs every build and test dependency from Debian 12's packages.
# Idempotent: when everything is present it prints nothing and changes nothing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libpoco-dev libboost-dev libboost-regex-dev libssl-dev
  libgtest-dev libgmock-dev googletest
  libjemalloc-dev
  python3 ca-certificates openssl iproute2 procps util-linux ccache rsync
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Optional: Chromium for the browser test over TLS (tests/e2e/test_browser.py).
# Set KAVRO_SKIP_BROWSER=1 to leave it out; when it cannot be installed the
# browser test skips itself with a message.
if [ "${KAVRO_SKIP_BROWSER:-0}" != "1" ] && ! command -v chromium >/dev/null 2>&1; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "Installing (optional): chromium"
  if ! { "${sudo_cmd[@]}" apt-get update -qq &&
         DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends chromium >/dev/null; }; then
    echo "chromium could not be installed; the browser test will be skipped" >&2
  fi
fi
