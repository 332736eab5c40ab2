"""Query rates of the Python API, per data set and query style, in CPU time.

Usage: python bench/speed.py [--json FILE] [--datasets fr-paris,de-berlin] [--repeat 5]

Every figure is queries per CPU-second of the whole process (all threads), so
it reads as "per core" and stays meaningful on a shared machine:

- dev/<dataset>/<style>: the dev queries of one data set and style through
  geocode_many on one worker;
- people/<dataset>: random addresses of the data set written the way people
  write them ("12 Rue de Rivoli, 75004 Paris": the locality as people name it,
  without the sheet's district suffix), through geocode_many on one worker;
- reverse/<dataset>: reverse(lat, lon, 3) near random addresses;
- scaling/<dataset>: wall-clock rate of geocode_many on two workers over one
  worker for the people queries (needs two idle cores to mean anything).

The figures go to stdout and, with --json, to FILE (bench/compare.py reads it).
"""
import argparse
import csv
import gzip
import json
import os
import random
import re
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from accuracy import DATA, sheet_for  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
PEOPLE_SETS = ("fr-paris", "nl-zeeland", "it-alessandria", "de-berlin")

# Runs in a fresh process, since ORBISTO_THREADS is read once per process.
CHILD = r"""
import json, sys, time, orbisto
job = json.loads(sys.stdin.read())
g = orbisto.Geocoder(job["sheet"])
qs = job["queries"]
g.geocode_many(qs[:200], 1)
best_cpu, best_wall = None, None
for _ in range(job["repeat"]):
    c, w = time.process_time(), time.perf_counter()
    g.geocode_many(qs, 1)
    c, w = time.process_time() - c, time.perf_counter() - w
    best_cpu = c if best_cpu is None else min(best_cpu, c)
    best_wall = w if best_wall is None else min(best_wall, w)
print(json.dumps({"cpu": len(qs) / best_cpu, "wall": len(qs) / best_wall}))
"""

DISTRICT = re.compile(r"\s+\d+(e|er)\s+Arrondissement$")


def run_child(sheet, queries, repeat, threads):
    env = dict(os.environ, ORBISTO_THREADS=str(threads))
    job = json.dumps({"sheet": str(sheet), "queries": queries, "repeat": repeat})
    out = subprocess.run([sys.executable, "-c", CHILD], input=job, env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def people_rows(dataset, n, seed=3):
    with gzip.open(DATA / "addresses" / f"{dataset}.csv.gz", "rt", encoding="utf-8") as f:
        rows = [r for r in csv.DictReader(f) if r["NUMBER"] and r["STREET"]]
    return random.Random(seed).sample(rows, min(n, len(rows)))


def people_query(r):
    city = DISTRICT.sub("", r["CITY"] or "")
    tail = " ".join(p for p in (r["POSTCODE"], city) if p)
    return f"{r['NUMBER']} {r['STREET']}, {tail}" if tail else f"{r['NUMBER']} {r['STREET']}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--json", help="write the figures to this file")
    ap.add_argument("--datasets", help="comma-separated data sets (default: all of the dev queries)")
    ap.add_argument("--repeat", type=int, default=5, help="runs per figure; the fastest counts")
    ap.add_argument("--n", type=int, default=5000, help="people-style queries per data set")
    ap.add_argument("--no-scaling", action="store_true")
    args = ap.parse_args()
    dev = DATA / "queries" / "dev.csv"
    if not dev.exists():
        sys.exit(f"no dev queries at {dev}")
    sheets_dir = REPO / "build" / "accuracy"
    sheets_dir.mkdir(parents=True, exist_ok=True)
    by = {}
    countries = {}
    with open(dev, encoding="utf-8") as f:
        for r in csv.DictReader(f):
            by.setdefault(r["dataset"], {}).setdefault(r["style"], []).append(r["query"])
            countries[r["dataset"]] = r["country"]
    wanted = args.datasets.split(",") if args.datasets else sorted(by)
    figures = {}

    def put(key, value):
        figures[key] = round(value, 1)
        print(f"{key:32s} {value:12,.0f} /s", flush=True)

    for d in wanted:
        sheet = sheet_for(d, countries.get(d, d[:2]), sheets_dir)
        for style, qs in sorted(by.get(d, {}).items()):
            reps = max(1, 2000 // len(qs))
            put(f"dev/{d}/{style}", run_child(sheet, qs * reps, args.repeat, 1)["cpu"])
        if d in PEOPLE_SETS and (DATA / "addresses" / f"{d}.csv.gz").exists():
            rows = people_rows(d, args.n)
            qs = [people_query(r) for r in rows]
            one = run_child(sheet, qs, args.repeat, 1)
            put(f"people/{d}", one["cpu"])
            if not args.no_scaling:
                two = run_child(sheet, qs, args.repeat, 2)
                figures[f"scaling/{d}"] = round(two["wall"] / one["wall"], 3)
                print(f"{'scaling/' + d:32s} {two['wall'] / one['wall']:12.2f} x "
                      f"(load {os.getloadavg()[0]:.1f})", flush=True)
            if d == "fr-paris":
                import orbisto
                g = orbisto.Geocoder(str(sheet))
                rng = random.Random(5)
                pts = [(float(r["LAT"]) + rng.uniform(-3e-4, 3e-4), float(r["LON"]) + rng.uniform(-3e-4, 3e-4))
                       for r in rows]
                for lat, lon in pts[:200]:
                    g.reverse(lat, lon, 3)
                best = None
                for _ in range(args.repeat):
                    c = time.process_time()
                    for lat, lon in pts:
                        g.reverse(lat, lon, 3)
                    c = time.process_time() - c
                    best = c if best is None else min(best, c)
                put(f"reverse/{d}", len(pts) / best)
    if args.json:
        Path(args.json).write_text(json.dumps({"machine": machine(), "figures": figures}, indent=1) + "\n")


def machine():
    cpu = "unknown"
    try:
        for line in open("/proc/cpuinfo", encoding="utf-8"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return {"cpu": cpu, "cores": os.cpu_count(), "load": round(os.getloadavg()[0], 1),
            "date": time.strftime("%Y-%m-%d")}


if __name__ == "__main__":
    main()
