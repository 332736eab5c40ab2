"""geocode_many: same answers as geocode, input order, interruption, fork, threads."""
import csv
import os
import subprocess
import sys
import threading
import time
from collections import defaultdict

import pytest

import orbisto
from conftest import SHARED_DATA, run_builder, town_desc


@pytest.fixture(scope="module")
def dev_sheets(tmp_path_factory):
    """One sheet per data set of the dev queries (built from the shared data)."""
    queries = SHARED_DATA / "queries" / "dev.csv"
    if not queries.exists():
        pytest.skip("no shared query data")
    by_dataset = defaultdict(list)
    with open(queries, encoding="utf-8") as f:
        for row in csv.DictReader(f):
            by_dataset[(row["dataset"], row["country"])].append(row["query"])
    out = tmp_path_factory.mktemp("dev-sheets")
    sheets = {}
    for (dataset, country), qs in sorted(by_dataset.items()):
        src = SHARED_DATA / "addresses" / f"{dataset}.csv.gz"
        if src.exists():
            sheets[dataset] = (run_builder([src], out / f"{dataset}.sheet", "--country", country), qs)
    return sheets


def test_many_equals_one_by_one_on_dev_queries(dev_sheets):
    for dataset, (sheet, qs) in dev_sheets.items():
        g = orbisto.Geocoder(sheet)
        for k in (1, 3):
            many = g.geocode_many(qs, k)
            assert len(many) == len(qs)
            assert many == [g.geocode(q, k) for q in qs], dataset


def test_chunks_keep_input_order(build_sheet):
    g = orbisto.Geocoder(build_sheet(town_desc(), "order.sheet"))
    qs = [f"{n} rue de la paix ville" if n % 2 else "nowhere at all" for n in range(3000)]
    res = g.geocode_many(qs, k=2)
    assert len(res) == 3000
    assert res == [g.geocode(q, 2) for q in qs]
    assert g.geocode_many(qs[:5], 0) == [[]] * 5


def test_keyboard_interrupt_between_chunks(build_sheet):
    import _thread

    g = orbisto.Geocoder(build_sheet(town_desc(), "intr.sheet"))
    qs = ["rue de la paix 3 ville"] * 400_000

    def interrupt():
        time.sleep(0.3)
        _thread.interrupt_main()

    t = threading.Thread(target=interrupt)
    t.start()
    with pytest.raises(KeyboardInterrupt):
        g.geocode_many(qs, 1)
    t.join()


def run_script(script):
    """Runs a Python script with this process's module path; its exit status."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, str(script)], env=env, timeout=120).returncode


def test_forked_child_builds_its_own_pool(build_sheet, tmp_path):
    sheet = build_sheet(town_desc(), "fork.sheet")
    script = tmp_path / "fork_child.py"
    script.write_text(
        "import os, sys, orbisto\n"
        f"g = orbisto.Geocoder({str(sheet)!r})\n"
        "qs = ['rue de la paix 2 ville'] * 2500\n"
        "a = g.geocode_many(qs, 1)\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    b = g.geocode_many(qs, 1)\n"
        "    os._exit(0 if b == a and len(b) == 2500 else 3)\n"
        "_, status = os.waitpid(pid, 0)\n"
        "sys.exit(os.waitstatus_to_exitcode(status))\n")
    assert run_script(script) == 0


def test_fork_while_results_are_converted(build_sheet, tmp_path):
    """The results of one chunk are turned into dictionaries while the pool
    geocodes the next: a finalizer that forks meanwhile leaves a child without
    the threads running that chunk, which must still finish its batch."""
    sheet = build_sheet(town_desc(), "fork-convert.sheet")
    script = tmp_path / "fork_convert.py"
    script.write_text(
        "import gc, os, sys, orbisto\n"
        f"g = orbisto.Geocoder({str(sheet)!r})\n"
        "qs = [f'rue de la paix {n % 9 + 1} ville' for n in range(5000)]\n"
        "want = [g.geocode(q, 1) for q in qs]\n"
        "forked = []\n"
        "class Forker:\n"
        "    def __del__(self):\n"
        "        if not forked:\n"
        "            forked.append(os.fork())\n"
        "def garbage():\n"
        "    a = Forker(); a.me = a\n"
        "gc.collect(); garbage()\n"
        "got = g.geocode_many(qs, 1)\n"
        "if forked and forked[0] == 0:\n"
        "    os._exit(0 if got == want else 3)\n"
        "if not forked:\n"
        "    sys.exit(4)\n"
        "_, status = os.waitpid(forked[0], 0)\n"
        "sys.exit(os.waitstatus_to_exitcode(status) or (0 if got == want else 5))\n")
    assert run_script(script) == 0


def test_threads_share_one_geocoder(build_sheet):
    g = orbisto.Geocoder(build_sheet(town_desc(), "threads.sheet"))
    qs = [f"{n} rue de la paix ville" for n in range(1, 6)] + ["avenue test 4b", "ville"]
    expected = [g.geocode(q, 3) for q in qs]
    failures = []

    def worker():
        for _ in range(100):
            if [g.geocode(q, 3) for q in qs] != expected or g.geocode_many(qs, 3) != expected:
                failures.append("mismatch")
                return

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures


POOL_SCRIPT = r"""
import os, sys, threading, orbisto

def threads():
    return len(os.listdir("/proc/self/task"))

g = orbisto.Geocoder(sys.argv[1])
qs = ["rue de la paix 2 ville"] * 3000
mode = sys.argv[2]
if mode == "one":
    before = threads()
    g.geocode_many(qs)
    print(threads() - before)
elif mode == "two-callers":
    finished, release = threading.Barrier(3), threading.Event()

    def caller():
        g.geocode_many(qs)
        finished.wait()
        release.wait()

    before = threads()
    callers = [threading.Thread(target=caller) for _ in range(2)]
    for t in callers:
        t.start()
    finished.wait()
    print(threads() - before - len(callers))
    release.set()
    for t in callers:
        t.join()
elif mode == "fork":
    g.geocode_many(qs)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        before = threads()
        ok = g.geocode_many(qs) == g.geocode_many(qs[:1]) * 3000
        os.write(w, str(threads() - before if ok else -1).encode())
        os._exit(0)
    os.waitpid(pid, 0)
    print(os.read(r, 100).decode())
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
@pytest.mark.parametrize("threads,mode,added", [
    ("3", "one", 3),
    ("1", "two-callers", 1),  # callers share the one pool and wait on it
    ("+2", "fork", 2),        # a child forked after a batch builds a full pool
])
def test_pool_has_exactly_its_worker_threads(build_sheet, tmp_path, threads, mode, added):
    sheet = build_sheet(town_desc(), "pool-size.sheet")
    script = tmp_path / "pool_size.py"
    script.write_text(POOL_SCRIPT)
    env = dict(os.environ, ORBISTO_THREADS=threads, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, str(script), str(sheet), mode], env=env, timeout=120,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert int(out.stdout.strip()) == added
