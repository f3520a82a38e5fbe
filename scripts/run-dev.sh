#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server in development mode
# on its built-in defaults (TCP and UDP ports 5060 and 8080, console log).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-deps.sh"
"$root/scripts/build.sh" build -DCMAKE_BUILD_TYPE=Release -DKAVRO_BUILD_TESTS=OFF
# Run from an empty directory so that no stray configuration file is picked up.
rundir=$(mktemp -d)
cd "$rundir"
exec "$root/build/KavroServer" --develop "$@"
