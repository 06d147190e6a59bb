#!/usr/bin/env bash
# Runs COMMAND without the capabilities that pass over file permissions, so
# that a device node without permission bits is closed to it, as a node
# without the udev rule is to a user: as root through setpriv, as any other
# user as it is.
# Usage: without_dac_override.sh COMMAND...
set -euo pipefail
if [ "$(id -u)" -eq 0 ]; then
    exec setpriv --inh-caps=-all --bounding-set=-dac_override,-dac_read_search -- "$@"
fi
exec "$@"
