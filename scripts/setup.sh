#!/usr/bin/env bash
# Installs whatever the build and the tests need and is missing; quick when
# everything is already there.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bash "$here/setup-debian.sh"
