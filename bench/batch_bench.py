"""Forward geocoding throughput through the Python API.

Usage: python bench/batch_bench.py [--dataset fr-paris] [--n 20000]

- geocode_many over the dev queries with 1 and with 2 worker threads (each in
  a fresh process, since ORBISTO_THREADS is read once per process);
- single-thread geocode() on plain house queries ("number street, postcode
  city") of one data set, including the Python boundary.
"""
import argparse
import csv
import gzip
import os
import random
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from accuracy import DATA, sheet_for  # noqa: E402

CHILD = r"""
import csv, sys, time, orbisto
sheets = dict(arg.split("=", 1) for arg in sys.argv[2:])
rows = list(csv.DictReader(open(sys.argv[1], encoding="utf-8")))
by = {}
for r in rows:
    if r["dataset"] in sheets:
        by.setdefault(r["dataset"], []).append(r["query"])
gs = {d: orbisto.Geocoder(p) for d, p in sheets.items()}
for d, qs in by.items():
    gs[d].geocode_many(qs[:50], 1)  # warm up the pool and the pages
total, n = 0.0, 0
for d, qs in by.items():
    qs = qs * 5
    t = time.perf_counter()
    gs[d].geocode_many(qs, 1)
    total += time.perf_counter() - t
    n += len(qs)
print(n / total)
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dataset", default="fr-paris")
    ap.add_argument("--n", type=int, default=20000)
    args = ap.parse_args()
    sheets_dir = Path(__file__).resolve().parents[1] / "build" / "accuracy"
    sheets_dir.mkdir(parents=True, exist_ok=True)
    dev = DATA / "queries" / "dev.csv"
    datasets = {}
    with open(dev, encoding="utf-8") as f:
        for r in csv.DictReader(f):
            datasets[r["dataset"]] = r["country"]
    sheet_args = [f"{d}={sheet_for(d, c, sheets_dir)}" for d, c in sorted(datasets.items())]
    rates = {}
    for threads in (1, 2):
        env = dict(os.environ, ORBISTO_THREADS=str(threads))
        out = subprocess.run([sys.executable, "-c", CHILD, str(dev), *sheet_args], env=env, check=True,
                             capture_output=True, text=True).stdout
        rates[threads] = float(out.strip().splitlines()[-1])
        print(f"geocode_many over the dev queries, {threads} worker(s): {rates[threads]:.0f} queries/s")
    print(f"  speed-up 1 -> 2 workers: {rates[2] / rates[1]:.2f}x")

    import orbisto
    csv_path = DATA / "addresses" / f"{args.dataset}.csv.gz"
    with gzip.open(csv_path, "rt", encoding="utf-8") as f:
        rows = [r for r in csv.DictReader(f) if r["NUMBER"]]
    rng = random.Random(3)
    sample = rng.sample(rows, min(args.n, len(rows)))
    qs = [f"{r['NUMBER']} {r['STREET']}, {r['POSTCODE']} {r['CITY']}".strip() for r in sample]
    g = orbisto.Geocoder(sheet_for(args.dataset, args.dataset[:2], sheets_dir))
    for q in qs[:200]:
        g.geocode(q, 1)
    lat = []
    for q in qs:
        t = time.perf_counter()
        g.geocode(q, 1)
        lat.append(time.perf_counter() - t)
    lat.sort()
    print(f"geocode() on plain house queries ({args.dataset}, one thread): {len(lat) / sum(lat):.0f} queries/s, "
          f"median {lat[len(lat) // 2] * 1e6:.1f} us, p99 {lat[int(len(lat) * 0.99)] * 1e6:.1f} us")


if __name__ == "__main__":
    main()
