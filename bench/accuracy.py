"""Accuracy harness: share of queries answered right at rank 1.

Usage: python bench/accuracy.py QUERY_FILE [--sheets DIR] [--misses N] [--dataset NAME] [--dump FILE]
                                [--sheet DATASET=PATH ...]

QUERY_FILE has the columns dataset, country, style, query, expected_housenumber,
expected_street, expected_city, expected_postcode, expected_lat, expected_lon
(like ../shared/data/queries/dev.csv). One sheet per data set of
../shared/data/addresses is built with orbisto-build (or reused when it is
newer than its CSV) with the country's shipped profile, which orbisto-build
uses by default; --sheet answers a data set from a given sheet instead (a
sheet built from OpenStreetMap or another source, to compare). A first answer is right when its house number equals the
expected one (case and spaces ignored) and it lies within 50 m of the expected
point or on the expected street (compared case- and accent-insensitively).
"""
import argparse
import csv
import json
import math
import os
import shutil
import subprocess
import sys
import unicodedata
from collections import defaultdict
from pathlib import Path

import orbisto

REPO = Path(__file__).resolve().parents[1]
DATA = Path(os.environ.get("ORBISTO_SHARED_DATA", REPO.parent / "shared" / "data"))


def fold(text):
    text = unicodedata.normalize("NFKD", text or "")
    return "".join(c for c in text if not unicodedata.combining(c)).casefold().strip()


def number_key(text):
    return "".join((text or "").split()).casefold()


def metres(lat1, lon1, lat2, lon2):
    r = 6371000.0
    p1, p2 = math.radians(lat1), math.radians(lat2)
    dp, dl = p2 - p1, math.radians(lon2 - lon1)
    a = math.sin(dp / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(dl / 2) ** 2
    return 2 * r * math.asin(math.sqrt(min(1.0, a)))


def sheet_for(dataset, country, sheets_dir):
    csv_path = DATA / "addresses" / f"{dataset}.csv.gz"
    out = sheets_dir / f"{dataset}.sheet"
    profile = REPO / "profiles" / f"{country}.json"
    newest = max(csv_path.stat().st_mtime, Path(shutil.which("orbisto-build")).stat().st_mtime,
                 profile.stat().st_mtime if profile.exists() else 0)
    if not out.exists() or out.stat().st_mtime < newest:
        subprocess.run(["orbisto-build", str(csv_path), "-o", str(out), "--country", country, "-q"], check=True)
    return out


def is_right(row, first):
    if first is None or number_key(first.get("housenumber")) != number_key(row["expected_housenumber"]):
        return False
    near = metres(first["lat"], first["lon"], float(row["expected_lat"]), float(row["expected_lon"])) <= 50.0
    return near or fold(first["street"]) == fold(row["expected_street"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("query_file")
    ap.add_argument("--sheets", default=str(REPO / "build" / "accuracy"))
    ap.add_argument("--misses", type=int, default=0, help="print up to N misses per data set")
    ap.add_argument("--dataset", help="only this data set")
    ap.add_argument("--dump", help="write every query's full first answer (JSON lines) to FILE, "
                                   "to compare two builds answer by answer")
    ap.add_argument("--sheet", action="append", default=[], metavar="DATASET=PATH",
                    help="answer DATASET from the sheet at PATH (repeatable)")
    args = ap.parse_args()
    given = dict(item.split("=", 1) for item in args.sheet)
    sheets_dir = Path(args.sheets)
    sheets_dir.mkdir(parents=True, exist_ok=True)

    rows = list(csv.DictReader(open(args.query_file, encoding="utf-8")))
    if args.dataset:
        rows = [r for r in rows if r["dataset"] == args.dataset]
    by_dataset = defaultdict(list)
    for r in rows:
        by_dataset[r["dataset"]].append(r)
    totals = defaultdict(lambda: [0, 0])
    dump = open(args.dump, "w", encoding="utf-8") if args.dump else None
    for dataset, items in sorted(by_dataset.items()):
        g = orbisto.Geocoder(given.get(dataset) or sheet_for(dataset, items[0]["country"], sheets_dir))
        answers = g.geocode_many([r["query"] for r in items], 1)
        shown = 0
        for row, ans in zip(items, answers):
            ok = is_right(row, ans[0] if ans else None)
            if dump:
                dump.write(json.dumps({"dataset": dataset, "style": row["style"], "query": row["query"],
                                       "ok": ok, "answer": ans[0] if ans else None},
                                      ensure_ascii=False, sort_keys=True) + "\n")
            for key in (("dataset", dataset), ("style", row["style"]), ("all", "")):
                totals[key][0] += ok
                totals[key][1] += 1
            if not ok and shown < args.misses:
                shown += 1
                got = ans[0] if ans else None
                desc = "no answer" if got is None else \
                    f"{got['street']} {got.get('housenumber', '')} / {got['commune']} [{got['precision']}]"
                print(f"  miss {dataset} {row['style']}: {row['query']!r} -> {desc}; expected "
                      f"{row['expected_street']} {row['expected_housenumber']}", file=sys.stderr)
    for kind in ("dataset", "style"):
        print(f"by {kind}:")
        for (k, name), (ok, n) in sorted(totals.items()):
            if k == kind:
                print(f"  {name:28s} {ok:5d}/{n:<5d} {100.0 * ok / n:5.1f}%")
    ok, n = totals[("all", "")]
    print(f"accuracy: {ok}/{n}")


if __name__ == "__main__":
    main()
