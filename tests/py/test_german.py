"""German sheets from Python: the README example, and batch answers equal to
one-by-one answers on every German dev query (sheets built with the shipped
German profile)."""
import csv
from collections import defaultdict

import pytest

import orbisto
from conftest import REPO, SHARED_DATA, run_builder

PROFILE = REPO / "profiles" / "de.json"


def german_args():
    return ["--country", "de", "--profile", PROFILE]


def berlin_desc():
    lat, lon = 52.52, 13.40
    return {
        "format_version": 7,
        "country": "de",
        "communes": [{"code": "11000000", "name": "Berlin", "weight": 5000, "lat": lat, "lon": lon}],
        "streets": [
            {"name": "Hauptstraße", "commune": "11000000", "postcode": "10115",
             "houses": [{"number": n, "lat": lat + n * 1e-4, "lon": lon} for n in range(1, 21)]},
            {"name": "Auguststraße", "commune": "11000000", "postcode": "10117",
             "houses": [{"number": n, "lat": lat, "lon": lon + n * 1e-4} for n in range(15, 25)]},
        ],
    }


def test_readme_example(build_sheet):
    g = orbisto.Geocoder(build_sheet(berlin_desc(), "berlin.sheet", *german_args()))
    [r] = g.geocode("Hauptstr. 5, 10115 Berlin", 1)
    assert (r["street"], r["housenumber"], r["commune"], r["postcode"]) == ("Hauptstraße", "5", "Berlin", "10115")
    assert r["precision"] == "house"
    assert {"street_exact", "commune_exact", "house_rep", "pc_exact", "de_street_type"} <= set(r["flags"])
    [r] = g.geocode("Auguststraße 19, 10117 Berlin, Hinterhaus 2. OG", 1)
    assert (r["street"], r["housenumber"]) == ("Auguststraße", "19")
    assert "de_subaddress_tail" in r["flags"]
    [r] = g.geocode("HAUPTSTRASSE 7 10115 BERLIN", 1)
    assert (r["street"], r["housenumber"]) == ("Hauptstraße", "7")


@pytest.fixture(scope="module")
def german_dev_sheets(tmp_path_factory):
    queries = SHARED_DATA / "queries" / "dev.csv"
    if not queries.exists():
        pytest.skip("no shared query data")
    by_dataset = defaultdict(list)
    with open(queries, encoding="utf-8") as f:
        for row in csv.DictReader(f):
            if row["country"] == "de":
                by_dataset[row["dataset"]].append(row["query"])
    out = tmp_path_factory.mktemp("de-dev-sheets")
    sheets = {}
    for dataset, qs in sorted(by_dataset.items()):
        src = SHARED_DATA / "addresses" / f"{dataset}.csv.gz"
        if src.exists():
            # --country alone: the shipped German profile is used by default.
            sheets[dataset] = (run_builder([src], out / f"{dataset}.sheet", "--country", "de"), qs)
    if not sheets:
        pytest.skip("no German address data")
    return sheets


def test_many_equals_one_by_one_on_german_dev_queries(german_dev_sheets):
    for dataset, (sheet, qs) in german_dev_sheets.items():
        g = orbisto.Geocoder(sheet)
        for k in (1, 3):
            many = g.geocode_many(qs, k)
            assert len(many) == len(qs)
            assert many == [g.geocode(q, k) for q in qs], dataset
