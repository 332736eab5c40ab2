"""A Geocoder handed to Dask: map_partitions, map and scatter on real local clusters."""
import os

import pytest

import orbisto
from conftest import town_desc

pd = pytest.importorskip("pandas")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

QUERIES = [f"{n % 6} rue de la paix ville" for n in range(60)] + ["avenue test 4b", "ville", "nowhere"] * 10


def best(g, q):
    r = g.geocode(q, 1)
    return (r[0]["street"], r[0].get("housenumber"), r[0]["lat"], r[0]["lon"]) if r else None


def geocode_partition(part, g):
    return part.assign(answer=[best(g, q) for q in part["q"]])


def batch_partition(part, g):
    return part.assign(answer=[(r[0]["street"], r[0].get("housenumber"), r[0]["lat"], r[0]["lon"]) if r else None
                               for r in g.geocode_many(list(part["q"]), 1)])


@pytest.fixture(scope="module")
def sheet(build_sheet):
    return build_sheet(town_desc(), "dask.sheet")


def check_cluster(client, g):
    expected = [best(g, q) for q in QUERIES]
    ddf = dd.from_pandas(pd.DataFrame({"q": QUERIES}), npartitions=6)
    meta = {"q": "object", "answer": "object"}
    for fn in (geocode_partition, batch_partition):
        out = ddf.map_partitions(fn, g, meta=meta).compute()
        assert list(out["answer"]) == expected, fn.__name__
    # A bound method as the mapped function (tokenized and pickled with its Geocoder).
    first = ddf["q"].map(g.geocode, meta=("q", "object")).compute()
    assert [best_of(r) for r in first] == expected
    # The Geocoder scattered once to every worker.
    remote = client.scatter(g, broadcast=True)
    assert client.gather(client.map(lambda gg, q: best(gg, q), [remote] * len(QUERIES), QUERIES)) == expected
    return remote


def pid_and_repr(g, _):
    return os.getpid(), repr(g)


def best_of(results):
    return (results[0]["street"], results[0].get("housenumber"), results[0]["lat"], results[0]["lon"]) \
        if results else None


def test_thread_cluster(sheet):
    g = orbisto.Geocoder(sheet)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=False, dashboard_address=None) \
            as cluster, distributed.Client(cluster) as client:
        check_cluster(client, g)


def test_process_cluster(sheet):
    g = orbisto.Geocoder(sheet)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as client:
        remote = check_cluster(client, g)
        # The answers came from other processes, each of which opened the sheet itself.
        seen = client.gather(client.map(pid_and_repr, [remote] * 8, range(8)))
        assert all(pid != os.getpid() and r == repr(g) for pid, r in seen)
