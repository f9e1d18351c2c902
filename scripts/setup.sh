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
  clang libclang-rt-dev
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

# Python side: headers for the extension module and the packages from PyPI.
py=${PYTHON:-python3}
if ! "$py" -c 'import sysconfig, os, sys; sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")) else 1)' 2>/dev/null ||
   ! "$py" -m pip --version >/dev/null 2>&1; then
  echo "Installing: python3-dev python3-pip"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends python3-dev python3-pip
fi

wanted=()
"$py" -c 'import numpy' 2>/dev/null || wanted+=(numpy)
"$py" -c 'import pytest' 2>/dev/null || wanted+=(pytest)
"$py" -c 'import mypy' 2>/dev/null || wanted+=(mypy)
"$py" -c 'import scikit_build_core' 2>/dev/null || wanted+=(scikit-build-core)
if ((${#wanted[@]})); then
  echo "Installing from PyPI: ${wanted[*]}"
  # A distribution's own interpreter refuses plain pip installs (PEP 668).
  "$py" -m pip install -q "${wanted[@]}" || "$py" -m pip install -q --break-system-packages "${wanted[@]}"
fi
