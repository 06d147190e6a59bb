#!/usr/bin/env python3
"""Plots the per-block progress of a firmware update, as written by
vantrel_bench_versus_raw (--csv): bytes the boot loader acknowledged against
time since the start, one line per sender, and the pacing floor (10 ms after
every chunk).

    python3 bench/plot_progress.py fw_progress.csv [out.png]

Needs matplotlib (Debian: apt-get install python3-matplotlib).
"""
import csv
import os
import sys

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    # Debian's package installs into the system interpreter; another python3
    # first on PATH (a virtual environment, pyenv) does not see it.
    system = "/usr/bin/python3"
    if os.path.exists(system) and os.path.realpath(sys.executable) != os.path.realpath(system):
        os.execv(system, [system] + sys.argv)
    sys.exit("plot_progress.py needs matplotlib: apt-get install python3-matplotlib")


def read(path):
    series = {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            t = float(row["t_ms"]) / 1000.0
            kib = int(row["bytes"]) / 1024.0
            series.setdefault(row["host"], ([], []))
            series[row["host"]][0].append(t)
            series[row["host"]][1].append(kib)
    return series


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.strip())
    src = sys.argv[1]
    dst = sys.argv[2] if len(sys.argv) == 3 else os.path.splitext(src)[0] + ".png"
    series = read(src)
    if not series:
        sys.exit(f"{src}: no rows")
    styles = {
        "library": dict(color="tab:blue", linewidth=1.6),
        "raw": dict(color="tab:orange", linewidth=1.2, linestyle="--"),
        "floor": dict(color="grey", linewidth=1.0, linestyle=":"),
    }
    labels = {
        "library": "library (fw_update_send)",
        "raw": "raw libusb sender",
        "floor": "pacing floor (10 ms a chunk)",
    }
    fig, ax = plt.subplots(figsize=(8, 4.5))
    for host, (t, kib) in series.items():
        ax.step(t, kib, where="post", label=labels.get(host, host), **styles.get(host, {}))
    ax.set_xlabel("time since the update started (s)")
    ax.set_ylabel("acknowledged (KiB)")
    ax.set_title("Firmware update through the emulated reader, per block")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper left")
    fig.tight_layout()
    fig.savefig(dst, dpi=120)
    print(dst)


if __name__ == "__main__":
    main()
