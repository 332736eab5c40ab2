"""The POI layer: when it is consulted, and how its answers are marked."""
import orbisto
from conftest import town_desc


def poi_desc():
    desc = {
        "country": "fr", "layer": "poi",
        "communes": [{"code": "1", "name": "Ville", "weight": 1, "lat": 48.85, "lon": 2.35}],
        "streets": [
            {"name": "Tour Panorama", "commune": "1", "houses": [{"number": 0, "lat": 48.851, "lon": 2.351}]},
            {"name": "Rue de la Paix", "commune": "1", "houses": [{"number": 0, "lat": 48.852, "lon": 2.352}]},
        ],
    }
    return desc


def test_poi_layer_consultation(build_sheet):
    addr = build_sheet(town_desc(), "poi-addr.sheet")
    poi = build_sheet(poi_desc(), "poi-layer.sheet", "--layer", "poi")
    g = orbisto.Geocoder(addr, poi=poi)

    # The address sheet knows nothing: the layer answers, marked as such.
    r = g.geocode("tour panorama", 3)
    assert r and r[0]["street"] == "Tour Panorama"
    assert r[0]["flags"][-1] == "poi_layer"

    # A found house with an exact street never consults the layer.
    r = g.geocode("2 rue de la paix ville", 3)
    assert r[0]["precision"] == "house" and "poi_layer" not in r[0].get("flags", [])

    # A weak street answer consults it, but an equally confident POI loses.
    r = g.geocode("rue de la paix", 3)
    assert r[0]["confidence"] < 0.3
    assert "poi_layer" not in r[0].get("flags", [])
    assert r == orbisto.Geocoder(addr).geocode("rue de la paix", 3)
