#!/usr/bin/env bash
# Builds the module and drives a simulated recorder pool with it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build-module.sh
python3 examples/demo.py "$@"
