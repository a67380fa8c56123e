#!/usr/bin/env bash
# Sets up, builds and starts Tolvane.
set -euo pipefail
cd "$(dirname "$0")/.."
# The program alone: the test command builds the tests.
TOLVANE_TARGETS=Marlet scripts/setup.sh build
exec build/app/Marlet "$@"
