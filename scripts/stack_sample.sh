#!/usr/bin/env bash
# Installs what is missing, builds and installs the tessaplane package into
# python3, and stacks the sample stack that ships in samples/stack. The result
# is written next to the sample folder, not into it, so running this again does
# not stack its own result.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
py=${PYTHON:-python3}
# The build tools are installed by setup.sh; building in place keeps the
# first run offline and later runs incremental.
"$py" -m pip install -q --no-build-isolation . ||
  "$py" -m pip install -q --no-build-isolation --break-system-packages .
"$py" -m tessaplane samples/stack --output samples/stacked.jpg
