#!/usr/bin/env bash
# Starts the program from the release build, once it exists.
set -euo pipefail
bin=build/release/app/velkrin
if [ -x "$bin" ]; then
  exec "$bin" "$@"
fi
echo "velkrin: the program is not built yet; the libraries and tests are (make test)."
