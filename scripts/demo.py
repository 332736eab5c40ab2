"""Geocodes and reverse-geocodes a few addresses of the sample town."""
import sys

import orbisto


def show(label, results):
    print(label)
    if not results:
        print("    (no match)")
    for r in results:
        number = r.get("housenumber", "")
        where = f"{r['street']} {number}".strip()
        extra = f", {r['distance_m']} m away" if "distance_m" in r else ""
        print(f"    {where}, {r['postcode']} {r['commune']}  ({r['lat']:.6f}, {r['lon']:.6f})"
              f"  [{r['precision']}, confidence {r['confidence']:.2f}{extra}]")


def main(path):
    g = orbisto.Geocoder(path)
    queries = ["Hauptstraße 12, 61234 Lindenfeld", "lindenweg 3 lindenfeld", "Bahnhofstraße 7a",
               "Gartenstrase 5, Lindenfeld"]
    for q in queries:
        show(f"geocode({q!r})", g.geocode(q, k=2))
    for lat, lon in [(50.1234, 8.4321), (50.1210, 8.4301)]:
        show(f"reverse({lat}, {lon})", g.reverse(lat, lon, k=3))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/demo/lindenfeld.sheet")
