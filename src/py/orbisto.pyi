"""Type information for the `orbisto` extension module.

At run time the module has one attribute, the class `Geocoder`. `Result`,
`ReverseResult`, `Precision` and `ReversePrecision` below exist only for
type checkers: import them under `if typing.TYPE_CHECKING:`.

The complete description of every result key, precision value and flag is in
docs/guide.md ("Results").
"""

import os
from typing import Literal, NotRequired, Sequence, SupportsFloat, SupportsIndex, TypedDict, final

Precision = Literal["house", "interp", "near", "street", "city"]
"""How exactly a forward result places the address.

- "house": the house itself (number and, when asked, its suffix; or the same
  number with another suffix when the asked suffix does not exist);
- "interp": a position interpolated between the two neighbouring numbers of
  the street (the asked number is not registered);
- "near": the nearest registered number of the street (no interpolation was
  possible);
- "street": the street's own point (no number asked, or none usable);
- "city": the commune's centre (only the commune was recognised).
"""

ReversePrecision = Literal["house", "near", "approximate"]
"""Distance class of a reverse result: "house" within 50 m of the point,
"near" within 250 m, "approximate" farther."""

class Result(TypedDict):
    """One answer of `Geocoder.geocode` / `geocode_many`, keys in this order.

    lat, lon: WGS84 degrees.
    precision: see `Precision`.
    score: ranking score; only comparable between results of one query.
    street: the matched street name ("" for "city" results).
    housenumber: number with its suffix ("12b"); absent for "street" and
        "city" results.
    commune: commune name as stored in the sheet.
    postcode: postcode text ("" when unknown).
    confidence: 0..1, two decimals: how likely the answer is the address
        meant. Computed from the precision and the match flags, then capped
        (0.6 when query words had to be dropped, 0.2 when two near-equal
        answers lie more than 50 km apart, 0.05 for "city"). Non-increasing
        down one answer list. Sort or filter on it; do not compare it across
        sheets of different countries.
    flags: names of the rules that shaped the answer, in order; absent when
        there are none. Common ones: street_exact, street_fuzzy,
        commune_exact, commune_prefix, house_rep (number and suffix found as
        asked), pc_exact, pc_dept (same postcode district), ml (parsed by the
        sheet's model), ambiguous_far, dropped_prefix, dropped_suffix,
        geo_qualifier, place_exact, place_prefix_group, poi_layer; German
        sheets add de_... flags naming the German rule used.
    region: administrative region of the point; only when the sheet has an
        admin-regions sidecar and the point lies in a region.
    """

    lat: float
    lon: float
    precision: Precision
    score: float
    street: str
    housenumber: NotRequired[str]
    commune: str
    postcode: str
    confidence: float
    flags: NotRequired[list[str]]
    region: NotRequired[str]

class ReverseResult(TypedDict):
    """One answer of `Geocoder.reverse`: a house near the point.

    The keys of `Result`, with precision a `ReversePrecision`, confidence
    falling from 0.95 at the point to 0.1 at 435 m or more, score 0,
    housenumber present and no flags; then distance_m: metres from the point
    (one decimal).
    """

    lat: float
    lon: float
    precision: ReversePrecision
    score: float
    street: str
    housenumber: NotRequired[str]
    commune: str
    postcode: str
    confidence: float
    region: NotRequired[str]
    distance_m: float

_Path = str | os.PathLike[str]

@final
class Geocoder:
    """Single-country geocoder: opens an index file (mmap, effectively instant).

    `Geocoder(index_path, poi=None)` opens an address sheet and, optionally, a
    POI layer built for it. Raises OSError when a file cannot be opened or is
    not a valid sheet, ValueError when the POI layer does not belong with the
    sheet. One Geocoder may be used from many threads at once; it is released
    when garbage-collected.

    Pickling (multiprocessing, Dask, Spark) sends the two absolute file paths,
    and unpickling opens them again: the receiving process needs the same files
    at the same paths.
    """

    def __new__(cls, index_path: _Path, poi: _Path | None = None) -> Geocoder: ...
    def geocode(self, q: str, k: SupportsIndex = 10) -> list[Result]:
        """Single query: returns a list of dicts (lat, lon, precision, score, street,
        optional housenumber, commune, postcode).

        At most min(k, 100) results, best first; [] when nothing matches.
        The query is cut to 1024 bytes. See `Result` for the keys.
        """
        ...
    def geocode_many(self, queries: Sequence[str], k: SupportsIndex = 1) -> list[list[Result]]:
        """Batch of queries (thread pool; defaults to cores minus two to keep the machine
        responsive; override with the ORBISTO_THREADS env var — it is read when the
        pool for the current process is first built, so set it before the first call).
        Returns one list of up to `k` hits per query — the same shape as `geocode`,
        so `k` is honoured (an empty list means no match). Interruptible: Ctrl-C is
        checked between chunks and raises KeyboardInterrupt.

        `queries` is a list or tuple of str; a bare str is refused (TypeError).
        """
        ...
    def reverse(self, lat: SupportsFloat | SupportsIndex, lon: SupportsFloat | SupportsIndex,
                k: SupportsIndex = 3) -> list[ReverseResult]:
        """Reverse geocoding: nearest houses to a point.

        Nearest first, at most min(k, 100). ValueError for coordinates that
        are not finite or out of range.
        """
        ...
    def __reduce__(self) -> tuple[type[Geocoder], tuple[str, str | None]]: ...
