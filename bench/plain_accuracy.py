"""Hit rate on real addresses written plainly, and with one typo in the street.

Usage: python bench/plain_accuracy.py [DATASET ...] [--n 2000] [--misses 10]

For each data set of ../shared/data/addresses (default: fr-paris, de-essen,
nl-zeeland, it-alessandria) a sheet is built (or reused from build/accuracy),
N random addresses are written as "street number, postcode city" and, with
one random edit (deletion, substitution, insertion, transposition) in the
street name, as a typo query. A plain query is a hit when the first answer
has that house number and lies within 50 m or on that street; a typo query
when the first answer is on the right street.
"""
import argparse
import csv
import gzip
import random
import sys
from pathlib import Path

import orbisto

sys.path.insert(0, str(Path(__file__).resolve().parent))
from accuracy import DATA, fold, metres, number_key, sheet_for  # noqa: E402

COUNTRY = {"fr": "fr", "de": "de", "nl": "nl", "it": "it", "es": "es", "ru": "ru", "li": "li", "ad": "ad", "mc": "mc"}


def one_typo(rng, word):
    letters = "abcdefghijklmnopqrstuvwxyz"
    idx = [i for i, c in enumerate(word) if c.isalpha()]
    if len(idx) < 2:
        return word
    i = rng.choice(idx)
    kind = rng.randrange(4)
    if kind == 0:
        return word[:i] + word[i + 1:]
    if kind == 1:
        return word[:i] + rng.choice([c for c in letters if c != word[i].lower()]) + word[i + 1:]
    if kind == 2:
        return word[:i] + rng.choice(letters) + word[i:]
    j = i + 1 if i + 1 < len(word) and word[i + 1].isalpha() else i - 1
    a, b = sorted((i, j))
    return word[:a] + word[b] + word[a] + word[b + 1:]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("datasets", nargs="*", default=["fr-paris", "de-essen", "nl-zeeland", "it-alessandria"])
    ap.add_argument("--n", type=int, default=2000)
    ap.add_argument("--misses", type=int, default=0)
    args = ap.parse_args()
    sheets_dir = Path(__file__).resolve().parents[1] / "build" / "accuracy"
    sheets_dir.mkdir(parents=True, exist_ok=True)
    for dataset in args.datasets:
        path = DATA / "addresses" / f"{dataset}.csv.gz"
        with gzip.open(path, "rt", encoding="utf-8") as f:
            rows = [r for r in csv.DictReader(f) if r["NUMBER"] and r["STREET"]]
        rng = random.Random(7)
        sample = rng.sample(rows, min(args.n, len(rows)))
        g = orbisto.Geocoder(sheet_for(dataset, COUNTRY[dataset[:2]], sheets_dir))
        plain_q, typo_q = [], []
        for r in sample:
            city = r["CITY"] or r["DISTRICT"]
            tail = " ".join(x for x in (r["POSTCODE"], city) if x)
            plain_q.append(f"{r['STREET']} {r['NUMBER']}, {tail}")
            typo_q.append(f"{one_typo(rng, r['STREET'])} {r['NUMBER']}, {tail}")
        plain = g.geocode_many(plain_q, 1)
        typo = g.geocode_many(typo_q, 1)
        hits = typo_hits = 0
        shown = 0
        for r, q, a, tq, t in zip(sample, plain_q, plain, typo_q, typo):
            lat, lon = float(r["LAT"]), float(r["LON"])
            ok = bool(a) and number_key(a[0].get("housenumber")) == number_key(r["NUMBER"]) and (
                metres(a[0]["lat"], a[0]["lon"], lat, lon) <= 50 or fold(a[0]["street"]) == fold(r["STREET"]))
            hits += ok
            typo_hits += bool(t) and fold(t[0]["street"]) == fold(r["STREET"])
            if not ok and shown < args.misses:
                shown += 1
                got = f"{a[0]['street']} {a[0].get('housenumber', '')} [{a[0]['precision']}]" if a else "no answer"
                print(f"  miss {q!r} -> {got}", file=sys.stderr)
        n = len(sample)
        print(f"{dataset}: plain {hits}/{n} ({100 * hits / n:.1f}%), one typo right street {typo_hits}/{n} "
              f"({100 * typo_hits / n:.1f}%)")


if __name__ == "__main__":
    main()
