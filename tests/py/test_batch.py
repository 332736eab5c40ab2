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
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, str(script)], env=env, timeout=120)
    assert proc.returncode == 0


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
