#!/bin/sh
# Builds the 64-bit korvane.dll (preset win64) and runs the Windows tests on it under 64-bit Wine:
# tools/test-win32.sh with the win64 preset. Run tools/setup-win32.sh first.
exec sh "$(dirname "$0")/test-win32.sh" --preset win64 "$@"
