#!/usr/bin/env bash
# The main job: installs what the build needs, builds build/Kestrid and says
# how the suite's parent launches it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

cat <<'TEXT'

Built build/Kestrid. The parent listens on a loopback TCP port and launches it
from the directory that holds Varnholt.sh and quilm0.sh:

    build/Kestrid <launch code> <output directory> <port>

The agent connects back to the port, answers "i ping" with "i ping", writes its
trace to <output directory>/Kestrid.trace and ends on "i stop".
TEXT
