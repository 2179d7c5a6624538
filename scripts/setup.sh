#!/usr/bin/env bash
# Installs whatever the build and the tests need and is missing; quick when
# everything is already there.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bash "$here/setup-debian.sh"
# The built-in render runtime of the default build folder (the build also
# makes one in its own folder).
bash "$here/setup-runtime.sh" "$here/../${BUILD_DIR:-build}/runtime"
