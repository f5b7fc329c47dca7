#!/usr/bin/env bash
# A soak of the installed module against simulated recorders with faults injected (not part
# of the test command). Usage: scripts/soak.sh [MINUTES] [extra bench/soak.py options]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:-10}"
shift || true
exec python3 bench/soak.py --minutes "$minutes" "$@"
