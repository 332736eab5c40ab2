"""Sheet benchmarks: build time and size, load time, reverse latency, memory.

Usage: python bench/sheet_bench.py [CSV.gz ...]   (default: the Paris file)
Needs `orbisto-build` on PATH and `orbisto` importable (pip install .).
"""
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import orbisto

REPO = Path(__file__).resolve().parents[1]
DATA = Path(os.environ.get("ORBISTO_SHARED_DATA", REPO.parent / "shared" / "data"))


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def count_rows(path):
    import gzip
    with gzip.open(path, "rt", encoding="utf-8") as f:
        return sum(1 for _ in f) - 1


def main(paths):
    exe = shutil.which("orbisto-build")
    tmp = Path(tempfile.mkdtemp())
    for csv in paths:
        rows = count_rows(csv)
        out = tmp / (Path(csv).name.split(".")[0] + ".sheet")
        t = time.perf_counter()
        subprocess.run([exe, str(csv), "-o", str(out), "--country", Path(csv).name[:2], "-q"], check=True)
        build_s = time.perf_counter() - t
        size = out.stat().st_size
        print(f"{Path(csv).name}: {rows} addresses, build {build_s:.2f} s "
              f"({build_s / rows * 1e6:.2f} s per million), sheet {size / 2**20:.2f} MiB "
              f"({size / rows * 1e6 / 2**20:.1f} MiB per million)")

        before = rss_kib()
        loads = []
        for _ in range(20):
            t = time.perf_counter()
            g = orbisto.Geocoder(out)
            loads.append(time.perf_counter() - t)
        print(f"  Geocoder(...) load: median {statistics.median(loads) * 1e3:.2f} ms")
        print(f"  resident memory after load: +{(rss_kib() - before) / 1024:.1f} MiB (file {size / 2**20:.1f} MiB)")

        # Reverse queries in central Paris (or around the sheet's first houses).
        centre = (48.8566, 2.3522) if "paris" in str(csv) else None
        if centre is None:
            r = g.reverse(0, 0, 1) or []
            centre = (r[0]["lat"], r[0]["lon"]) if r else (0, 0)
        rng = random.Random(1)
        pts = [(centre[0] + rng.uniform(-0.01, 0.01), centre[1] + rng.uniform(-0.01, 0.01)) for _ in range(2000)]
        lat_s = []
        for lat, lon in pts:
            t = time.perf_counter()
            g.reverse(lat, lon, 3)
            lat_s.append(time.perf_counter() - t)
        lat_s.sort()
        print(f"  reverse(k=3): median {lat_s[len(lat_s) // 2] * 1e6:.1f} us, "
              f"p99 {lat_s[int(len(lat_s) * 0.99)] * 1e6:.1f} us, {len(lat_s) / sum(lat_s):.0f} per second")
        print(f"  peak resident memory: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.1f} MiB")


if __name__ == "__main__":
    main(sys.argv[1:] or [DATA / "addresses" / "fr-paris.csv.gz"])
