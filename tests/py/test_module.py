"""The Python surface: module, class, signatures, arguments and exceptions."""
import gc
import os
import pathlib
import threading

import pytest

import orbisto
from conftest import town_desc


def test_module_exposes_only_the_class():
    assert orbisto.__doc__ == ""
    assert [a for a in dir(orbisto) if not a.startswith("__")] == ["Geocoder"]
    assert isinstance(orbisto.Geocoder, type)


def test_docstrings_and_signatures():
    G = orbisto.Geocoder
    assert G.__doc__ == "Single-country geocoder: opens an index file (mmap, effectively instant)."
    assert G.__text_signature__ == "(index_path, poi=None)"
    assert G.geocode.__doc__ == (
        "Single query: returns a list of dicts (lat, lon, precision, score, street,\n"
        "optional housenumber, commune, postcode).")
    assert G.geocode.__text_signature__ == "($self, q, k=10)"
    assert G.geocode_many.__text_signature__ == "($self, queries, k=1)"
    assert G.reverse.__text_signature__ == "($self, lat, lon, k=3)"
    assert G.reverse.__doc__ == "Reverse geocoding: nearest houses to a point."
    doc = G.geocode_many.__doc__
    assert doc.startswith("Batch of queries (") and "thread pool; defaults to cores minus two to keep" in doc
    assert doc.endswith("Interruptible: Ctrl-C is\nchecked between chunks and raises KeyboardInterrupt.")


class FsPath:
    def __init__(self, p):
        self.p = p

    def __fspath__(self):
        return self.p


def test_paths_and_keywords(town):
    for arg in (str(town), pathlib.Path(town), FsPath(str(town))):
        g = orbisto.Geocoder(arg)
        assert g.reverse(48.85, 2.35, 1)
    g = orbisto.Geocoder(index_path=town, poi=None)
    assert g.reverse(lat=48.85, lon=2.35, k=2)
    assert g.geocode(q="x", k=1) == []
    with pytest.raises(TypeError, match="index_path"):
        orbisto.Geocoder(42)
    with pytest.raises(TypeError):
        orbisto.Geocoder(FsPath(b"/tmp/x"))  # __fspath__ must give str
    with pytest.raises(TypeError):
        orbisto.Geocoder(town, nope=1)


def test_argument_binding_errors(town):
    g = orbisto.Geocoder(town)
    assert g.reverse(48.85, 2.35, k=2) == g.reverse(48.85, lon=2.35, k=2) == g.reverse(k=2, lon=2.35, lat=48.85)
    assert g.geocode_many(queries=["x"], k=1) == [[]]
    cases = [
        (lambda: g.reverse(48.85), "reverse() missing required argument 'lon'"),
        (lambda: g.reverse(48.85, 2.35, 1, 2), "reverse() takes at most 3 arguments (4 given)"),
        (lambda: g.reverse(48.85, 2.35, lat=1.0), "reverse() got multiple values for argument 'lat'"),
        (lambda: g.reverse(48.85, 2.35, radius=1), "reverse() got an unexpected keyword argument 'radius'"),
        (lambda: g.geocode(k=1), "geocode() missing required argument 'q'"),
        (lambda: g.geocode_many(["x"], K=1), "geocode_many() got an unexpected keyword argument 'K'"),
        (lambda: orbisto.Geocoder(town, poi=None, index_path=town),
         "Geocoder() got multiple values for argument 'index_path'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == message


def test_missing_and_corrupt_files(tmp_path):
    missing = tmp_path / "missing.sheet"
    with pytest.raises(OSError) as e:
        orbisto.Geocoder(missing)
    assert str(e.value) == f"cannot open {missing}"
    junk = tmp_path / "junk.sheet"
    junk.write_bytes(b"x" * 1000)
    with pytest.raises(OSError, match="^not a OBC0 index file$"):
        orbisto.Geocoder(junk)


def test_argument_conversion(town):
    g = orbisto.Geocoder(town)
    assert g.geocode("Rue de la Paix", 0) == []
    assert len(g.reverse(48.85, 2.35, 1000)) <= 100
    with pytest.raises(OverflowError):
        g.geocode("x", -1)
    with pytest.raises(OverflowError):
        g.reverse(48.85, 2.35, 2**64)
    with pytest.raises(TypeError, match="'q'"):
        g.geocode(5)
    with pytest.raises(TypeError, match="'k'"):
        g.geocode("x", 1.5)
    with pytest.raises(TypeError, match="'lat'"):
        g.reverse("48", 2.35)
    assert g.reverse(48, 2, True) == g.reverse(48.0, 2.0, 1)  # ints and __index__ objects convert

    class Idx:
        def __index__(self):
            return 2

    assert len(g.reverse(48.85, 2.35, Idx())) == 2
    with pytest.raises(TypeError):
        g.geocode_many("abc")
    for not_a_sequence in ({"a", "b"}, (q for q in ["a"]), iter(["a"])):
        with pytest.raises(TypeError):
            g.geocode_many(not_a_sequence)
    with pytest.raises(TypeError):
        g.geocode_many(["a", 1])
    assert g.geocode_many([]) == []
    assert g.geocode_many(("a", "b"), k=0) == [[], []]


def test_reverse_errors(town):
    g = orbisto.Geocoder(town)
    tail = "); expected finite lat in [-90,90], lon in [-180,180]"
    cases = [((90.5, 0), "lat=90.5, lon=0"), ((float("nan"), 1), "lat=NaN, lon=1"),
             ((0, float("-inf")), "lat=0, lon=-inf"), ((91, 0, 0), "lat=91, lon=0")]
    for args, shown in cases:
        with pytest.raises(ValueError) as e:
            g.reverse(*args)
        assert str(e.value) == "reverse: coordinates out of range or non-finite (" + shown + tail


def test_reverse_dict_shape(town):
    g = orbisto.Geocoder(town)
    r = g.reverse(48.85, 2.35, 3)
    assert len(r) == 3
    assert list(r[0]) == ["lat", "lon", "precision", "score", "street", "housenumber", "commune",
                          "postcode", "confidence", "distance_m"]
    assert r[0]["housenumber"] == "1" and r[0]["street"] == "Rue de la Paix"
    assert r[0]["postcode"] == "75002" and r[0]["commune"] == "Ville"
    assert all(type(r[0][k]) is float for k in ("lat", "lon", "score", "confidence", "distance_m"))
    assert [x["score"] for x in r] == [0.0] * 3
    # Results are the caller's own: changing one changes no later result.
    r[0]["score"], r[0]["street"] = 1.5, None
    del r[1]["lat"]
    again = g.reverse(48.85, 2.35, 3)
    assert again[0]["score"] == 0.0 and again[0]["street"] == "Rue de la Paix" and "lat" in again[1]
    assert r[0]["confidence"] == 0.949999988079071 or r[0]["distance_m"] > 0
    assert [x["distance_m"] for x in r] == sorted(x["distance_m"] for x in r)
    houses = {x["housenumber"] for x in g.reverse(48.85, 2.35, 10)}
    assert houses == {"1", "2", "3", "5", "4b"}


def test_region_from_sidecar(build_sheet, tmp_path):
    geo = tmp_path / "regions.geojson"
    geo.write_text('{"type":"FeatureCollection","features":[{"type":"Feature",'
                   '"properties":{"name":"Centre"},"geometry":{"type":"Polygon","coordinates":'
                   '[[[2.3,48.8],[2.4,48.8],[2.4,48.9],[2.3,48.9],[2.3,48.8]]]}}]}')
    sheet = build_sheet(town_desc(), "regions.sheet", "--admin", geo, directory=tmp_path)
    assert (tmp_path / "regions_admin.bin").exists()
    g = orbisto.Geocoder(sheet)
    r = g.reverse(48.85, 2.35, 1)[0]
    assert list(r)[-2:] == ["region", "distance_m"] and r["region"] == "Centre"
    # Every record of a list carries the region, forward and reverse alike.
    assert [x["region"] for x in g.reverse(48.85, 2.35, 5)] == ["Centre"] * 5
    found = g.geocode_many(["2 rue de la paix 75002 ville"] * 3, 3)[2]
    assert found and all(x["region"] == "Centre" for x in found)


def test_layers_and_pairing(build_sheet, capfd):
    addr = build_sheet(town_desc(layer="addresses"), "addr.sheet")
    poi = build_sheet(town_desc(layer="poi"), "poi.sheet", "--layer", "poi")
    poi_de = build_sheet(town_desc(country="de", layer="poi"), "poi-de.sheet", "--layer", "poi")
    with pytest.raises(OSError) as e:
        orbisto.Geocoder(poi)
    assert str(e.value) == (f"{poi} has layer poi, not an address sheet — load an `addresses` layer as the "
                            "main index (a POI layer goes via --poi / orbisto_load_poi)")
    with pytest.raises(ValueError, match="^expected a POI layer as --poi, got layer addresses$"):
        orbisto.Geocoder(addr, poi=addr)
    with pytest.raises(ValueError, match="^POI layer is for country de but the address sheet is for fr — wrong file pair$"):
        orbisto.Geocoder(addr, poi=poi_de)
    capfd.readouterr()
    g = orbisto.Geocoder(addr, poi=poi)
    assert g.reverse(48.85, 2.35, 1)
    assert capfd.readouterr().err == ""


def test_pairing_without_country_warns(build_sheet, capfd):
    desc = town_desc(layer="poi")
    del desc["country"]
    poi = build_sheet(desc, "poi-nocountry.sheet", "--layer", "poi")
    addr = build_sheet(town_desc(), "addr2.sheet")
    capfd.readouterr()
    orbisto.Geocoder(addr, poi=poi)
    assert capfd.readouterr().err == "warning: sheet without country identity (pre-v6 or no --meta) — pair not verified\n"


def test_results_outlive_the_geocoder_and_threads_share_it(town):
    g = orbisto.Geocoder(town)
    expected = g.reverse(48.85, 2.35, 5)
    held = []
    errors = []

    def worker():
        try:
            for _ in range(200):
                assert g.reverse(48.85, 2.35, 5) == expected
            held.append(g.reverse(48.85, 2.35, 5))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    del g
    gc.collect()
    assert held and all(h == expected for h in held)


def test_sheets_used_in_turn_keep_their_own_communes(build_sheet):
    # Commune lookups are remembered per thread across queries; three sheets
    # that file the same commune names at other indexes and places must each
    # answer from their own communes, however the calls interleave.
    def sheet(order, lat):
        communes = [{"code": str(i), "name": name, "weight": 100, "lat": lat + i, "lon": 2.0}
                    for i, name in enumerate(order)]
        streets = [{"name": "Rue de la Paix", "commune": str(i), "postcode": f"7500{i}",
                    "houses": [{"number": "3", "lat": lat + i + 0.001, "lon": 2.0}]}
                   for i in range(len(order))]
        return build_sheet({"format_version": 7, "country": "fr", "communes": communes, "streets": streets},
                           f"turn{lat}.sheet")

    layouts = [(["Ville", "Autre"], 40.0), (["Autre", "Ville"], 44.0), (["Bourg", "Autre", "Ville"], 50.0)]
    geocoders = [(orbisto.Geocoder(sheet(order, lat)), order, lat) for order, lat in layouts]
    for _ in range(3):
        for g, order, lat in geocoders:
            for name in ("Ville", "Autre"):
                want = lat + order.index(name) + 0.001
                for res in (g.geocode(f"3 Rue de la Paix, {name}", 1), g.geocode_many([f"3 rue de la paix {name}"])[0]):
                    assert res and res[0]["commune"] == name and abs(res[0]["lat"] - want) < 1e-6, (name, lat, res)
