"""Throughput and memory of orbisto-geocode on a synthesized CSV file.

Usage: python bench/geocode_cli_bench.py [--dataset fr-paris] [--rows 1000000] [--threads 1 2]

Builds a sheet from ../shared/data/addresses/<dataset>.csv.gz, writes a CSV of
`rows` queries made from its addresses the way people type them ("12 Rue X,
75011 Paris", lower case, no postcode, ...) under build/bench/ (never
committed), then runs orbisto-geocode once per thread count and prints rows
per second and the peak resident memory.
"""
import argparse
import csv
import gzip
import os
import random
import shutil
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
DATA = Path(os.environ.get("ORBISTO_SHARED_DATA", REPO.parent / "shared" / "data"))


def tool(name):
    path = shutil.which(name) or str(Path(sys.executable).parent / name)
    if not Path(path).exists():
        sys.exit(f"{name} not found: install the package (pip install .)")
    return path


def synthesize(src, out, rows, seed=1):
    addresses = []
    with gzip.open(src, "rt", encoding="utf-8", newline="") as f:
        for r in csv.DictReader(f):
            if r["NUMBER"] and r["STREET"]:
                addresses.append((r["NUMBER"], r["STREET"], r["POSTCODE"], r["CITY"]))
    rnd = random.Random(seed)
    styles = [
        lambda n, s, p, c: f"{n} {s}, {p} {c}",
        lambda n, s, p, c: f"{n} {s} {c}".lower(),
        lambda n, s, p, c: f"{s} {n}, {p}",
        lambda n, s, p, c: f"{n} {s}",
    ]
    with open(out, "w", encoding="utf-8", newline="") as f:
        w = csv.writer(f)
        w.writerow(["id", "address"])
        for i in range(rows):
            w.writerow([i, rnd.choice(styles)(*rnd.choice(addresses))])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dataset", default="fr-paris")
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    args = ap.parse_args()
    src = DATA / "addresses" / f"{args.dataset}.csv.gz"
    if not src.exists():
        sys.exit(f"no shared data at {src}")
    work = REPO / "build" / "bench"
    work.mkdir(parents=True, exist_ok=True)
    sheet = work / f"{args.dataset}.sheet"
    if not sheet.exists():
        country = args.dataset.split("-")[0]
        subprocess.run([tool("orbisto-build"), src, "-o", sheet, "--country", country, "-q"], check=True)
    rows_csv = work / f"{args.dataset}-{args.rows}.csv"
    if not rows_csv.exists():
        synthesize(src, rows_csv, args.rows)
    print(f"{args.rows} rows of {args.dataset} queries, {rows_csv.stat().st_size / 1e6:.0f} MB")
    for n in args.threads:
        out = work / "out.csv"
        t = time.perf_counter()
        proc = subprocess.Popen([tool("orbisto-geocode"), sheet, rows_csv, "-c", "address", "-o", out, "-q",
                                 "--threads", str(n)])
        _, status, usage = os.wait4(proc.pid, 0)
        secs = time.perf_counter() - t
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"orbisto-geocode failed: {status}")
        print(f"threads={n}: {args.rows / secs:,.0f} rows/s ({secs:.1f} s, cpu {usage.ru_utime + usage.ru_stime:.1f} s,"
              f" peak RSS {usage.ru_maxrss / 1024:.0f} MiB)")
        out.unlink()


if __name__ == "__main__":
    main()
