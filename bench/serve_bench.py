"""orbisto-serve under load on loopback, against the same queries in process.

Usage: python bench/serve_bench.py [--dataset fr-paris] [--duration 5] [--connections 4]
                                   [--threads 1,2] [--n 2000]

Needs `wrk` (Debian package) and orbisto installed (orbisto-serve, orbisto-build
on PATH; ORBISTO_SERVE_EXE may name another server binary). Not part of CI.

For each server thread count and each kind of request (plain forward queries
"number street, postcode city", the same with one typo in the street, reverse
queries near real houses) it runs wrk for --duration seconds over keep-alive
connections, cycling through --n requests made from the data set's addresses,
and reports requests per second, p50/p99 latency, the server's CPU time per
request (from /proc) and the load average of the machine. Then it times the
same queries in process (Geocoder.geocode / reverse in one thread, and
geocode_many on 1 and 2 threads). Every run is bounded in time.
"""
import argparse
import csv
import gzip
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from accuracy import DATA, REPO, sheet_for  # noqa: E402

WRK_SCRIPT = r"""
local paths = {}
for line in io.lines(os.getenv("ORBISTO_BENCH_PATHS")) do paths[#paths + 1] = line end
local counter = 0
local i = 0
setup = function(thread)
  thread:set("offset", counter * 7919)
  counter = counter + 1
end
init = function(args) i = tonumber(offset) or 0 end
request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
"""

IN_PROCESS = r"""
import json, sys, time, orbisto
sheet, kind, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
items = json.load(open(sys.argv[4]))
g = orbisto.Geocoder(sheet)
def one(x):
    return g.reverse(x[0], x[1], 1) if kind == "reverse" else g.geocode(x, 10)
for x in items[:200]:
    one(x)
if threads == 0:          # geocode() / reverse() one at a time, this thread
    rounds, n = 0, 0
    t, c = time.perf_counter(), time.process_time()
    while time.perf_counter() - t < 3 or rounds == 0:
        for x in items:
            one(x)
        rounds += 1
        n += len(items)
else:                     # geocode_many on the batch pool (ORBISTO_THREADS)
    g.geocode_many(items[:200], 1)
    t, c = time.perf_counter(), time.process_time()
    n = 0
    while time.perf_counter() - t < 3 or n == 0:
        g.geocode_many(items, 1)
        n += len(items)
wall, cpu = time.perf_counter() - t, time.process_time() - c
print(json.dumps({"rate": n / wall, "cpu_us": cpu / n * 1e6}))
"""


def typo(word, rng):
    i = rng.randrange(1, len(word) - 1)
    return word[:i] + word[i + 1:] if rng.random() < 0.5 else word[:i] + word[i + 1] + word[i] + word[i + 2:]


def make_requests(dataset, n, seed=7):
    rng = random.Random(seed)
    with gzip.open(DATA / "addresses" / f"{dataset}.csv.gz", "rt", encoding="utf-8") as f:
        rows = [r for r in csv.DictReader(f) if r["NUMBER"] and r["STREET"]]
    rows = rng.sample(rows, min(n, len(rows)))
    plain, typos, points = [], [], []
    for r in rows:
        city = r["CITY"].split(" ")[0] if dataset.startswith("fr-paris") else r["CITY"]
        tail = ", ".join(x for x in (f"{r['POSTCODE']} {city}".strip(),) if x)
        plain.append(f"{r['NUMBER']} {r['STREET']}, {tail}")
        words = r["STREET"].split(" ")
        long = [i for i, w in enumerate(words) if len(w) >= 5]
        if long:
            k = rng.choice(long)
            words[k] = typo(words[k], rng)
        typos.append(f"{r['NUMBER']} {' '.join(words)}, {tail}")
        # a point within about 20 m of the house
        points.append((round(float(r["LAT"]) + rng.uniform(-2e-4, 2e-4), 6),
                       round(float(r["LON"]) + rng.uniform(-2e-4, 2e-4), 6)))
    return {"plain": plain, "typo": typos, "reverse": points}


def paths_for(kind, items):
    if kind == "reverse":
        return [f"/reverse?lat={lat}&lon={lon}" for lat, lon in items]
    return ["/api?" + urllib.parse.urlencode({"q": x}) for x in items]


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def parse_duration(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)", text)
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 6e4}[m.group(2)]
    return float(m.group(1)) * scale


def run_wrk(port, paths_file, script, duration, connections):
    env = dict(os.environ, ORBISTO_BENCH_PATHS=str(paths_file))
    cmd = ["wrk", "-t1", f"-c{connections}", f"-d{duration}s", "--latency", "--timeout", "5s", "-s", str(script),
           f"http://127.0.0.1:{port}"]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=duration + 60, check=True).stdout
    result = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
              "requests": int(re.search(r"(\d+) requests in", out).group(1)),
              "non2xx": int(m.group(1)) if (m := re.search(r"Non-2xx or 3xx responses: (\d+)", out)) else 0}
    for pct in ("50", "99"):
        result[f"p{pct}_ms"] = parse_duration(re.search(rf"\s{pct}%\s+(\S+)", out).group(1))
    return result


def start_server(sheet, threads):
    exe = os.environ.get("ORBISTO_SERVE_EXE") or shutil.which("orbisto-serve")
    proc = subprocess.Popen([exe, str(sheet), "--port", "0", "--threads", str(threads)], stderr=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, text=True)
    line = proc.stderr.readline()
    m = re.search(r"127\.0\.0\.1:(\d+)", line)
    if not m:
        proc.kill()
        raise RuntimeError(f"orbisto-serve did not start: {line}")
    return proc, int(m.group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dataset", default="fr-paris")
    ap.add_argument("--country", default="fr")
    ap.add_argument("--duration", type=int, default=5, help="seconds of each wrk run (at most 60)")
    ap.add_argument("--connections", type=int, default=4)
    ap.add_argument("--threads", default="1,2")
    ap.add_argument("--n", type=int, default=2000, help="distinct requests of each kind")
    args = ap.parse_args()
    duration = max(1, min(args.duration, 60))
    if not shutil.which("wrk"):
        sys.exit("wrk is not installed (apt-get install wrk)")

    sheets_dir = REPO / "build" / "accuracy"
    sheets_dir.mkdir(parents=True, exist_ok=True)
    sheet = sheet_for(args.dataset, args.country, sheets_dir)
    requests = make_requests(args.dataset, args.n)
    work = Path(tempfile.mkdtemp(prefix="serve-bench-"))
    script = work / "cycle.lua"
    script.write_text(WRK_SCRIPT)
    print(f"# orbisto-serve on {args.dataset} ({sheet.stat().st_size / 1e6:.1f} MB sheet), {args.n} distinct "
          f"requests per kind, wrk -t1 -c{args.connections} -d{duration}s; {os.cpu_count()} processors")
    print(f"# load average at start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print()
    print("| server threads | kind | req/s | p50 ms | p99 ms | server CPU us/req | non-2xx | load avg (1 min) |")
    print("|---|---|---|---|---|---|---|---|")
    for threads in [int(t) for t in args.threads.split(",")]:
        proc, port = start_server(sheet, threads)
        try:
            for kind in ("plain", "typo", "reverse"):
                paths_file = work / f"{kind}.txt"
                paths_file.write_text("\n".join(paths_for(kind, requests[kind])) + "\n")
                run_wrk(port, paths_file, script, 1, args.connections)  # warm up pages and caches
                before = cpu_seconds(proc.pid)
                r = run_wrk(port, paths_file, script, duration, args.connections)
                cpu_us = (cpu_seconds(proc.pid) - before) / max(r["requests"], 1) * 1e6
                print(f"| {threads} | {kind} | {r['rps']:.0f} | {r['p50_ms']:.2f} | {r['p99_ms']:.2f} | "
                      f"{cpu_us:.0f} | {r['non2xx']} | {os.getloadavg()[0]:.2f} |", flush=True)
        finally:
            proc.terminate()
            proc.wait(timeout=30)

    print()
    print("| in process | kind | queries/s | CPU us/query | load avg (1 min) |")
    print("|---|---|---|---|---|")
    for kind in ("plain", "typo", "reverse"):
        items_file = work / f"{kind}.json"
        items_file.write_text(json.dumps(requests[kind]))
        modes = [(0, "geocode(), 1 thread" if kind != "reverse" else "reverse(), 1 thread")]
        if kind != "reverse":
            modes += [(1, "geocode_many, 1 worker"), (2, "geocode_many, 2 workers")]
        for threads, label in modes:
            env = dict(os.environ, ORBISTO_THREADS=str(max(threads, 1)))
            out = subprocess.run([sys.executable, "-c", IN_PROCESS, str(sheet), kind, str(threads), str(items_file)],
                                 env=env, capture_output=True, text=True, timeout=300, check=True).stdout
            r = json.loads(out)
            print(f"| {label} | {kind} | {r['rate']:.0f} | {r['cpu_us']:.0f} | {os.getloadavg()[0]:.2f} |",
                  flush=True)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
