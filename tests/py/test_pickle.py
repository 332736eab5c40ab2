"""Geocoders travel between processes by reopening their files; repr."""
import copy
import multiprocessing
import os
import pickle
import shutil

import pytest

import orbisto
from conftest import town_desc
from test_poi import poi_desc

QUERIES = ["3 rue de la paix ville", "avenue test 4b", "ville", "nowhere at all"]


def test_pickle_reopens_the_same_files(build_sheet, tmp_path, monkeypatch):
    town = build_sheet(town_desc(), "pickled.sheet")
    poi = build_sheet(poi_desc(), "pickled-poi.sheet", "--layer", "poi")
    monkeypatch.chdir(town.parent)
    g = orbisto.Geocoder(town.name)  # relative: pickled as an absolute path
    h = pickle.loads(pickle.dumps(g))
    assert type(h) is orbisto.Geocoder and h is not g
    assert g.__reduce__() == (orbisto.Geocoder, (str(town), None))
    assert [h.geocode(q, 3) for q in QUERIES] == [g.geocode(q, 3) for q in QUERIES]
    assert copy.deepcopy(g).geocode(QUERIES[0]) == g.geocode(QUERIES[0])

    gp = orbisto.Geocoder(town, poi=poi)
    hp = pickle.loads(pickle.dumps(gp, protocol=pickle.HIGHEST_PROTOCOL))
    assert hp.__reduce__()[1] == (str(town), str(poi))
    assert hp.geocode("tour panorama") == gp.geocode("tour panorama")
    assert hp.geocode("tour panorama")[0]["flags"][-1] == "poi_layer"

    # The receiving side needs the files: a missing one is the usual OSError.
    moved = tmp_path / "moved.sheet"
    shutil.copy(town, moved)
    data = pickle.dumps(orbisto.Geocoder(moved))
    moved.unlink()
    with pytest.raises(OSError, match=f"^cannot open {moved}$"):
        pickle.loads(data)


def test_repr_names_file_country_and_counts(build_sheet):
    town = build_sheet(town_desc(), "repr.sheet")
    r = repr(orbisto.Geocoder(town))
    assert r == f"<orbisto.Geocoder {str(town)!r} country='fr' communes=1 streets=2 houses=5>"
    poi = build_sheet(poi_desc(), "repr-poi.sheet", "--layer", "poi")
    assert repr(orbisto.Geocoder(town, poi)).endswith(f" houses=5 poi={str(poi)!r}>")
    desc = town_desc()
    del desc["country"]
    assert " country=None " in repr(orbisto.Geocoder(build_sheet(desc, "nocountry.sheet")))


def geocode_with(g, q):
    return g.geocode(q, 2)


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_multiprocessing_pool_takes_a_geocoder_argument(town, method):
    g = orbisto.Geocoder(town)
    expected = [g.geocode(q, 2) for q in QUERIES]
    g.geocode_many(QUERIES)  # the parent's batch pool exists before the fork
    with multiprocessing.get_context(method).Pool(2) as pool:
        assert pool.starmap(geocode_with, [(g, q) for q in QUERIES]) == expected
        assert pool.starmap(orbisto.Geocoder.geocode_many, [(g, QUERIES, 2)]) == [expected]


def open_from(directory, index_path, poi_path):
    return orbisto.Geocoder(os.path.join(directory, os.path.basename(index_path)), poi_path)


def test_copyreg_remaps_paths_for_the_receiving_side(build_sheet, tmp_path):
    """The documented pattern for workers that keep the sheet elsewhere."""
    import copyreg

    town = build_sheet(town_desc(), "remap.sheet")
    elsewhere = tmp_path / "worker"
    elsewhere.mkdir()
    shutil.copy(town, elsewhere / town.name)
    copyreg.pickle(orbisto.Geocoder, lambda g: (open_from, (str(elsewhere), *g.__reduce__()[1])))
    try:
        h = pickle.loads(pickle.dumps(orbisto.Geocoder(town)))
    finally:
        del copyreg.dispatch_table[orbisto.Geocoder]
    assert h.__reduce__()[1] == (str(elsewhere / town.name), None)
    assert h.geocode(QUERIES[0]) == orbisto.Geocoder(town).geocode(QUERIES[0])
