#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the built-in
# render runtime need. A no-op when every package is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config mold
  libqpdf-dev libmupdf-dev libopenjp2-7-dev libjbig2dec0-dev libgumbo-dev libmujs-dev
  libharfbuzz-dev libfreetype-dev zlib1g-dev libpng-dev libjpeg-dev libtiff-dev
  libsodium-dev libssl-dev nettle-dev libcurl4-openssl-dev libsqlite3-dev libexpat1-dev libtomlplusplus-dev
  libarchive-dev libzip-dev libbrotli-dev nlohmann-json3-dev libcpp-httplib-dev libcli11-dev libspdlog-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev
  python3-matplotlib python3-numpy python3-venv python3-pip python3-fonttools python3-pil python3-packaging libxml2-utils
  fonts-liberation2 fonts-noto-cjk
  qpdf mupdf-tools poppler-utils ghostscript librsvg2-bin python3-cairo libharfbuzz-bin
  libre2-dev libicu-dev
  chromium
  libwebkit2gtk-4.1-dev brotli xvfb xauth dbus python3-gi gir1.2-glib-2.0 at-spi2-core gir1.2-atspi-2.0
  gir1.2-gtk-3.0 xdotool minisign bubblewrap
  unicode-data
  git
  libsecret-1-dev gnome-keyring libsecret-tools
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
