#!/usr/bin/env bash
# Runs COMMAND without the capabilities that pass over file permissions, so
# that a device node without permission bits is closed to it, as a node
# without the udev rule is to a user: as root through setpriv, as any other
# user as it is.
# Usage: without_dac_override.sh COMMAND...
# Exits 77 (a skip, for CTest) where root keeps them all the same (dropping
# them from the bounding set needs CAP_SETPCAP).
set -euo pipefail
if [ "$(id -u)" -eq 0 ]; then
    drop=(setpriv --inh-caps=-all --bounding-set=-dac_override,-dac_read_search --)
    # Whether it took: a file without permission bits must stay closed.
    probe=$(mktemp "${TMPDIR:-/tmp}/vantrel-dac.XXXXXX")
    chmod 000 "$probe"
    closed=0
    "${drop[@]}" cat "$probe" >/dev/null 2>&1 || closed=1
    rm -f "$probe"
    if [ "$closed" -eq 0 ]; then
        echo "without_dac_override: skipped: root here cannot give up CAP_DAC_OVERRIDE" >&2
        exit 77
    fi
    exec "${drop[@]}" "$@"
fi
exec "$@"
