"""Every answer (k = 3) to a fixed, wide set of queries, one JSON line each,
so that two builds can be compared answer by answer: a speed change must
leave the file byte-identical (`cmp`).

Usage: python bench/answers.py FILE [--datasets fr-paris,de-berlin] [--per-set 1500]

For each data set of ../shared/data/addresses (sheets built as by
bench/accuracy.py), in this order: its dev queries of every style, random
addresses written the way people write them, the same with one random edit
in the street (a deletion, a transposition, a substitution or an insertion),
the same without the locality, and the inputs of the committed query fuzz
corpus; then reverse queries (k = 3, and k = 10 for some) near random
addresses and at random points of the data set's extent. Queries go
through geocode_many on one worker (the module on PYTHONPATH), so the file
also shows what the batch path gives.
"""
import argparse
import csv
import json
import os
import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from accuracy import DATA, REPO, sheet_for  # noqa: E402
from speed import people_query, people_rows  # noqa: E402

LETTERS = "abcdefghijklmnopqrstuvwxyz"


def one_edit(text, rng):
    chars = list(text)
    if len(chars) < 4:
        return text
    i = rng.randrange(1, len(chars) - 1)
    kind = rng.randrange(4)
    if kind == 0:
        del chars[i]
    elif kind == 1:
        chars[i], chars[i + 1] = chars[i + 1], chars[i]
    elif kind == 2:
        chars[i] = rng.choice(LETTERS)
    else:
        chars.insert(i, rng.choice(LETTERS))
    return "".join(chars)


def query_sets(dataset, dev_rows, per_set):
    rng = random.Random(11)
    rows = people_rows(dataset, per_set, seed=7)
    sets = [("dev", [r["query"] for r in dev_rows]),
            ("people", [people_query(r) for r in rows])]
    typo_rows = [dict(r, STREET=one_edit(r["STREET"], rng)) for r in rows]
    sets.append(("typo", [people_query(r) for r in typo_rows]))
    sets.append(("nocity", [f"{r['NUMBER']} {r['STREET']}" for r in typo_rows[: per_set // 2]]))
    corpus = REPO / "fuzz" / "corpus" / "query"
    if corpus.is_dir():
        texts = [p.read_bytes().decode("utf-8", "replace") for p in sorted(corpus.iterdir())]
        sets.append(("fuzz", texts))
    return sets


def reverse_points(dataset, n):
    rng = random.Random(13)
    rows = people_rows(dataset, n, seed=9)
    pts = [(float(r["LAT"]) + rng.uniform(-4e-4, 4e-4), float(r["LON"]) + rng.uniform(-4e-4, 4e-4)) for r in rows]
    if rows:
        lats, lons = [float(r["LAT"]) for r in rows], [float(r["LON"]) for r in rows]
        pts += [(rng.uniform(min(lats), max(lats)), rng.uniform(min(lons), max(lons))) for _ in range(n // 5)]
    return [(p, 10 if i % 10 == 0 else 3) for i, p in enumerate(pts)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("file")
    ap.add_argument("--datasets", help="comma-separated data sets (default: all)")
    ap.add_argument("--per-set", type=int, default=1500, help="random addresses per data set")
    args = ap.parse_args()
    if os.environ.get("ORBISTO_THREADS") != "1":
        # One worker, as the speed figures; read once per process.
        os.environ["ORBISTO_THREADS"] = "1"
        os.execv(sys.executable, [sys.executable] + sys.argv)
    import orbisto

    countries = {}
    dev = {}
    with open(DATA / "queries" / "dev.csv", encoding="utf-8") as f:
        for r in csv.DictReader(f):
            dev.setdefault(r["dataset"], []).append(r)
            countries[r["dataset"]] = r["country"]
    datasets = sorted(p.name[: -len(".csv.gz")] for p in (DATA / "addresses").glob("*.csv.gz"))
    if args.datasets:
        datasets = [d for d in datasets if d in args.datasets.split(",")]
    sheets = REPO / "build" / "accuracy"
    sheets.mkdir(parents=True, exist_ok=True)
    with open(args.file, "w", encoding="utf-8") as out:
        for d in datasets:
            g = orbisto.Geocoder(str(sheet_for(d, countries.get(d, d.split("-")[0]), sheets)))
            for name, queries in query_sets(d, dev.get(d, []), args.per_set):
                for q, answers in zip(queries, g.geocode_many(queries, 3)):
                    out.write(json.dumps({"dataset": d, "set": name, "query": q, "answers": answers},
                                         ensure_ascii=False, sort_keys=True) + "\n")
            for (lat, lon), k in reverse_points(d, args.per_set):
                out.write(json.dumps({"dataset": d, "set": "reverse", "query": [lat, lon, k],
                                      "answers": g.reverse(lat, lon, k)}, sort_keys=True) + "\n")
            print(f"{d}: done", file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
