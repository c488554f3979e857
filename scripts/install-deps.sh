#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the application need.
# Idempotent: when everything is already present it returns without touching apt.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libbrotli-dev brotli libarchive-dev zlib1g-dev
  libpoppler-cpp-dev poppler-utils libpugixml-dev libre2-dev libicu-dev
  libboost1.81-dev
  ripgrep curl sqlite3
  clang libclang-rt-14-dev
  chromium
  nodejs npm
  xvfb xauth webkit2gtk-driver xdotool x11-utils
  # Chinese text in the window (and its screenshots) needs a CJK font.
  fonts-noto-cjk
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# node and npm may come from another source than Debian's; a working pair is enough.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

check_node() {
  # The interface build and the Node.js pieces need Node.js 18.19 or newer,
  # which Debian 12's own nodejs package provides.
  local version major minor
  version=$(node --version 2>/dev/null | sed 's/^v//') || return 1
  major=${version%%.*}; minor=${version#*.}; minor=${minor%%.*}
  if [ "$major" -lt 18 ] || { [ "$major" -eq 18 ] && [ "$minor" -lt 19 ]; }; then
    echo "install-deps: Node.js $version found; Veltrin needs 18.19 or newer (Debian 12's nodejs package is enough)" >&2
    return 1
  fi
}

if [ ${#missing[@]} -eq 0 ]; then
  check_node
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
check_node
