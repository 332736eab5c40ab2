"""Today's query rates against the recorded ones.

Usage:
  python bench/compare.py                    # measure now (bench/speed.py) and compare
  python bench/compare.py --today FILE       # compare a file written by speed.py --json
  python bench/compare.py --record           # measure and make the result the new record

The record is bench/recorded.json (written by speed.py --json; docs/benchmarks.md
shows it with the machine and the command). Every figure is printed with its
recorded value and the ratio today/recorded; ratios under --slower (default
0.85) are marked, and --fail makes them an error exit. Figures are CPU-time
rates, so a loaded machine skews them less than wall-clock ones, but compare
runs made under similar load.
"""
import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
RECORD = HERE / "recorded.json"


def measure(extra):
    with tempfile.TemporaryDirectory() as d:
        out = Path(d) / "today.json"
        subprocess.run([sys.executable, str(HERE / "speed.py"), "--json", str(out), *extra], check=True)
        return json.loads(out.read_text())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--today", help="figures written by speed.py --json (default: measure now)")
    ap.add_argument("--record", action="store_true", help="store today's figures as the record")
    ap.add_argument("--slower", type=float, default=0.85, help="mark ratios below this")
    ap.add_argument("--fail", action="store_true", help="exit 1 when a figure is marked")
    ap.add_argument("speed_args", nargs=argparse.REMAINDER, help="passed to speed.py after --")
    args = ap.parse_args()
    extra = [a for a in args.speed_args if a != "--"]
    today = json.loads(Path(args.today).read_text()) if args.today else measure(extra)
    if args.record:
        RECORD.write_text(json.dumps(today, indent=1) + "\n")
        print(f"recorded {len(today['figures'])} figures in {RECORD}")
        return 0
    if not RECORD.exists():
        sys.exit(f"no record at {RECORD}; run with --record first")
    recorded = json.loads(RECORD.read_text())
    print(f"recorded {recorded['machine'].get('date')} (load {recorded['machine'].get('load')}), "
          f"today load {today['machine'].get('load')}")
    print(f"{'figure':32s} {'recorded':>12s} {'today':>12s} {'ratio':>7s}")
    marked = 0
    for key in sorted(set(recorded["figures"]) | set(today["figures"])):
        was, now = recorded["figures"].get(key), today["figures"].get(key)
        if was is None or now is None:
            print(f"{key:32s} {was if was is not None else '-':>12} {now if now is not None else '-':>12}")
            continue
        ratio = now / was if was else float("inf")
        mark = "  slower" if ratio < args.slower else ""
        marked += bool(mark)
        print(f"{key:32s} {was:12,.1f} {now:12,.1f} {ratio:7.2f}{mark}")
    return 1 if args.fail and marked else 0


if __name__ == "__main__":
    sys.exit(main())
