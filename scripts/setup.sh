#!/usr/bin/env bash
# Installs what building and testing tessaplane needs, and only what is missing.
# Safe to run any number of times.
set -euo pipefail

debs=(
  build-essential cmake ninja-build pkg-config
  libopencv-core-dev libopencv-imgproc-dev
  libtbb-dev libmimalloc-dev
  libjpeg62-turbo-dev libpng-dev libtiff-dev libwebp-dev
  libgtest-dev
)

missing=()
for p in "${debs[@]}"; do
  # A tool already on PATH (for example cmake or ninja from pip) is good enough.
  case "$p" in
    cmake|ninja-build)
      cmd=${p%-build}
      command -v "$cmd" >/dev/null 2>&1 && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
