"""Forward geocoding rate per country on one worker thread.

Usage: python bench/country_rate.py [--countries de,fr] [--repeat 3]
       python bench/country_rate.py [--countries de,fr] --fresh [--rounds 30]

The dev queries of each country go through geocode_many on a pool of one
worker (ORBISTO_THREADS=1, in a fresh process since it is read once per
process); prints queries per second of CPU time (the process's, which on one
worker is the worker's: the machine may be shared, so wall time says little)
per country side by side, and the ratio to the first country named.

By default every query is answered `repeat` times in the count, and the
first 50 of each data set once more before it: the thread's memos then answer part of
the repeats, which a caller with distinct addresses never sees. With --fresh
each query is counted once, in a process that has answered the other half of
its data set first (the pages of the sheet read, the pool started, the
communes of the data set met, as a batch of distinct addresses meets them):
each round is two processes, one per half, and the median of the rounds'
rates is printed.
"""
import argparse
import csv
import os
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from accuracy import DATA, sheet_for  # noqa: E402

# What both children read first: the dev queries (argv[1]) of the data sets
# named with their sheets (argv[3:], dataset=sheet), by data set, and a
# geocoder per sheet; argv[2] is the child's own.
READ = r"""
import csv, sys, time, orbisto
sheets = dict(arg.split("=", 1) for arg in sys.argv[3:])
rows = list(csv.DictReader(open(sys.argv[1], encoding="utf-8")))
by = {}
for r in rows:
    if r["dataset"] in sheets:
        by.setdefault(r["dataset"], (r["country"], []))[1].append(r["query"])
gs = {d: orbisto.Geocoder(p) for d, p in sheets.items()}
"""

CHILD = READ + r"""
repeat = int(sys.argv[2])
for d, (_, qs) in by.items():
    gs[d].geocode_many(qs[:50], 1)  # warm up the pool and the pages
per = {}
for d, (country, qs) in sorted(by.items()):
    t = time.process_time()
    for _ in range(repeat):
        gs[d].geocode_many(qs, 1)
    spent = time.process_time() - t
    c = per.setdefault(country, [0, 0.0])
    c[0] += len(qs) * repeat
    c[1] += spent
    print(f"  {d:28s} {len(qs) * repeat / spent:9.0f} q/s", flush=True)
for country, (n, spent) in per.items():
    print(f"RATE {country} {n / spent:.1f}")
"""

# Each query once: the half `which` of every data set counted, the other half
# answered first.
FRESH_CHILD = READ + r"""
which = int(sys.argv[2])
for d, (country, qs) in sorted(by.items()):
    gs[d].geocode_many(qs[1 - which::2], 1)
for d, (country, qs) in sorted(by.items()):
    counted = qs[which::2]
    t = time.process_time()
    gs[d].geocode_many(counted, 1)
    print(f"SPENT {country} {len(counted)} {time.process_time() - t:.9f}")
"""


def fresh_rates(dev, sheet_args, env, rounds):
    """The median over the rounds of each country's rate, each query counted once a round."""
    per_round = {}
    for _ in range(rounds):
        totals = {}
        for which in (0, 1):
            out = subprocess.run([sys.executable, "-c", FRESH_CHILD, str(dev), str(which), *sheet_args], env=env,
                                 check=True, capture_output=True, text=True).stdout
            for line in out.splitlines():
                if line.startswith("SPENT "):
                    _, country, n, spent = line.split()
                    t = totals.setdefault(country, [0, 0.0])
                    t[0] += int(n)
                    t[1] += float(spent)
        for country, (n, spent) in totals.items():
            per_round.setdefault(country, []).append(n / spent)
    for country, rates in per_round.items():
        print(f"  {country}: rounds {min(rates):9.0f} .. {max(rates):9.0f} q/s")
    return {country: statistics.median(rates) for country, rates in per_round.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--countries", default="de,fr")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--fresh", action="store_true", help="count every query once, after the other half of its data set")
    ap.add_argument("--rounds", type=int, default=30, help="with --fresh: rounds of two processes; the median counts")
    args = ap.parse_args()
    countries = args.countries.split(",")
    sheets_dir = Path(__file__).resolve().parents[1] / "build" / "accuracy"
    sheets_dir.mkdir(parents=True, exist_ok=True)
    dev = DATA / "queries" / "dev.csv"
    datasets = {}
    with open(dev, encoding="utf-8") as f:
        for r in csv.DictReader(f):
            if r["country"] in countries:
                datasets[r["dataset"]] = r["country"]
    sheet_args = [f"{d}={sheet_for(d, c, sheets_dir)}" for d, c in sorted(datasets.items())]
    env = dict(os.environ, ORBISTO_THREADS="1")
    if args.fresh:
        report(countries, fresh_rates(dev, sheet_args, env, args.rounds))
        return
    out = subprocess.run([sys.executable, "-c", CHILD, str(dev), str(args.repeat), *sheet_args], env=env,
                         check=True, capture_output=True, text=True).stdout
    rates = {}
    for line in out.splitlines():
        if line.startswith("RATE "):
            _, country, rate = line.split()
            rates[country] = float(rate)
        else:
            print(line)
    report(countries, rates)


def report(countries, rates):
    base = rates.get(countries[0])
    for country in countries:
        if country in rates:
            ratio = f"  ({rates[country] / base:.2f}x {countries[0]})" if base else ""
            print(f"{country}: {rates[country]:9.1f} queries per CPU second on one worker{ratio}")


if __name__ == "__main__":
    main()
