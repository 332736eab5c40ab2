"""Country-scale build benchmark: build time, peak memory, sheet bytes per
address and open time for a sheet of tens of millions of addresses.

Usage: python bench/country_scale.py [--addresses N] [--keep PATH] [--builder EXE]

The input is synthesized on the fly from the five Dutch provinces of
../shared/data/addresses (1.44 M addresses): the provinces are replayed as
often as needed, each replay in communes of its own ("Assen 3") and shifted
east by one degree per replay, so every address is distinct and the grid is
as sparse as a real country's. The rows are streamed to orbisto-build's
standard input; nothing is written to disk but the sheet.
Targets: 20 M addresses in under 3 minutes and 8 GB, at most 12 bytes per
address, open under 50 ms.
"""
import argparse
import csv
import gzip
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
DATA = Path(os.environ.get("ORBISTO_SHARED_DATA", REPO.parent / "shared" / "data"))
PROVINCES = ["drenthe", "flevoland", "friesland", "groningen", "zeeland"]


def load_blocks():
    """The provinces as text blocks, one per whole degree of longitude, with
    \x01 standing for that degree and \x02 for the replay number; a replay
    is then two C-speed replaces per block."""
    blocks, counts = {}, {}
    for p in PROVINCES:
        with gzip.open(DATA / "addresses" / f"nl-{p}.csv.gz", "rt", encoding="utf-8", newline="") as f:
            for r in csv.DictReader(f):
                degree, _, frac = r["LON"].partition(".")
                number, street = r["NUMBER"].replace('"', '""'), r["STREET"].replace('"', '""')
                city = r["CITY"].replace('"', '""')
                blocks.setdefault(int(degree), []).append(
                    f'\x01.{frac},{r["LAT"]},"{number}","{street}","{city} \x02",{r["POSTCODE"]}\n')
    return {d: ("".join(lines), len(lines)) for d, lines in blocks.items()}


def stream(blocks, total, out):
    out.write(b"LON,LAT,NUMBER,STREET,CITY,POSTCODE\n")
    written, replay = 0, 0
    while written < total:
        for degree, (text, count) in sorted(blocks.items()):
            chunk = text.replace("\x01", str(degree + replay)).replace("\x02", str(replay))
            if written + count > total:  # the last partial block: whole lines only
                cut = 0
                for _ in range(total - written):
                    cut = chunk.index("\n", cut) + 1
                chunk, count = chunk[:cut], total - written
            out.write(chunk.encode())
            written += count
            if written >= total:
                break
        replay += 1
    out.close()
    return written


def open_times(sheet, runs=7):
    code = ("import time,orbisto,sys; t=time.perf_counter(); g=orbisto.Geocoder(sys.argv[1]); "
            "print(time.perf_counter()-t)")
    return [float(subprocess.run([sys.executable, "-c", code, str(sheet)], capture_output=True, text=True,
                                 check=True).stdout) for _ in range(runs)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--addresses", type=int, default=20_000_000)
    ap.add_argument("--keep", help="keep the sheet at this path")
    ap.add_argument("--builder", default=shutil.which("orbisto-build") or "orbisto-build")
    args = ap.parse_args()

    blocks = load_blocks()
    tmp = Path(tempfile.mkdtemp(prefix="orbisto-scale-"))
    sheet = Path(args.keep) if args.keep else tmp / "country.sheet"
    try:
        start = time.perf_counter()
        proc = subprocess.Popen([args.builder, "-", "-o", str(sheet), "--country", "nl", "-q"],
                                stdin=subprocess.PIPE)
        n = stream(blocks, args.addresses, proc.stdin)
        _, status, usage = os.wait4(proc.pid, 0)
        build_s = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            sys.exit(f"orbisto-build failed with {proc.returncode}")
        size = sheet.stat().st_size
        opens = open_times(sheet)
        print(f"addresses:        {n:,}")
        print(f"build:            {build_s:.1f} s wall, {usage.ru_utime + usage.ru_stime:.1f} s cpu (builder)")
        print(f"peak memory:      {usage.ru_maxrss / 1048576:.2f} GiB (builder)")
        print(f"sheet:            {size / 1048576:.1f} MiB, {size / n:.2f} bytes per address")
        print(f"open:             median {statistics.median(opens) * 1000:.1f} ms, min {min(opens) * 1000:.1f} ms")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
