"""orbisto-serve: the real server on a loopback port, talked to over HTTP.

Every endpoint, the error answers, hostile input, concurrent clients getting
the answers of the in-process Geocoder, and a graceful stop on SIGTERM.
"""
import http.client
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time
import urllib.parse
from concurrent.futures import ThreadPoolExecutor

import pytest

import orbisto
from conftest import town_desc
from test_poi import poi_desc

QUERIES = ["3 rue de la paix, ville", "3 rue de la paix ville", "rue de la paix", "avenue test 4b",
           "7 rue de la paix ville", "rue de la pax 2", "ville", "4B AVENUE TEST", "nowhere at all", "x",
           '1 Passage "Guillemets" \\ Barre\tTab, ville']


def serve_exe():
    exe = os.environ.get("ORBISTO_SERVE_EXE") or shutil.which("orbisto-serve")
    if not exe:
        pytest.fail("orbisto-serve is not on PATH (install the package with `pip install .`)")
    return exe


class Server:
    """One orbisto-serve process on a free loopback port (it picks the port
    itself with --port 0 and announces it)."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([serve_exe(), *map(str, args), "--port", "0"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self.lines = []
        self.port = None
        deadline = time.monotonic() + 60
        while self.port is None:
            line = self.proc.stderr.readline().decode("utf-8", "replace")
            if not line:
                raise RuntimeError(f"orbisto-serve exited: {self.proc.wait()} {self.lines}")
            self.lines.append(line)
            if "listening on http://127.0.0.1:" in line:
                self.port = int(line.split("127.0.0.1:")[1].split()[0])
            assert time.monotonic() < deadline
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()

    def _drain(self):
        for raw in self.proc.stderr:
            self.lines.append(raw.decode("utf-8", "replace"))

    def conn(self, timeout=30):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, conn=None):
        c = conn or self.conn()
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        if conn is None:
            c.close()
        return r, data

    def get(self, path, **kw):
        r, data = self.request("GET", path, **kw)
        return r.status, json.loads(data)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        code = self.proc.wait(timeout=timeout)
        self.reader.join(timeout=5)
        return code


def q(**params):
    return urllib.parse.urlencode(params)


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def expected_feature(r, countrycode="FR"):
    """The GeoJSON feature the server writes for one in-process answer."""
    flags = r.get("flags", [])
    precision = r["precision"]
    if "poi_layer" in flags or precision in ("house", "interp", "near", "approximate"):
        kind = "house"
    else:
        kind = precision if precision in ("street", "city") else "other"
    p = {"type": kind}

    def put(key, value):
        if value:
            p[key] = value

    if "poi_layer" in flags or kind == "street":
        put("name", r["street"])
        put("postcode", r["postcode"])
        put("city", r["commune"])
    elif kind == "city":
        put("name", r["commune"])
        put("postcode", r["postcode"])
    else:
        put("housenumber", r.get("housenumber"))
        put("street", r["street"])
        put("postcode", r["postcode"])
        put("city", r["commune"])
    p["countrycode"] = countrycode
    p["confidence"] = f32(r["confidence"])
    p["precision"] = precision
    p["flags"] = flags
    if "region" in r:
        p["region"] = r["region"]
    if "distance_m" in r:
        p["distance_m"] = r["distance_m"]
    return {"type": "Feature", "geometry": {"type": "Point", "coordinates": [r["lon"], r["lat"]]},
            "properties": p}


def expected_collection(results, countrycode="FR"):
    return {"type": "FeatureCollection", "features": [expected_feature(r, countrycode) for r in results]}


def normalized(doc):
    """A collection (or list of them) with confidences read as 32-bit floats,
    as the server writes them."""
    if isinstance(doc, list):
        return [normalized(d) for d in doc]
    for f in doc["features"]:
        f["properties"]["confidence"] = f32(f["properties"]["confidence"])
    return doc


QUOTED_STREET = 'Passage "Guillemets" \\ Barre\tTab'
ODD_META = 'say "hi"\t\\ \x01 \u00e9 \u2028 \U0001F600'


@pytest.fixture(scope="module")
def sheet(build_sheet):
    desc = town_desc()
    desc["streets"].append({"name": QUOTED_STREET, "commune": "1", "postcode": "75002",
                            "houses": [{"number": 1, "lat": 48.8505, "lon": 2.3505}]})
    return build_sheet(desc, "serve.sheet", "--meta", "source=test fixture", "--meta", "note=" + ODD_META)


@pytest.fixture(scope="module")
def geocoder(sheet):
    return orbisto.Geocoder(sheet)


@pytest.fixture(scope="module")
def server(sheet):
    s = Server(sheet, "--threads", "2", "--timeout", "30", "--access-log")
    yield s
    assert s.stop() == 0


def test_forward_reverse_and_batch_answer_as_in_process(server, geocoder):
    for query in QUERIES:
        for limit in (1, 3, 10):
            status, doc = server.get("/api?" + q(q=query, limit=limit))
            assert status == 200
            want = expected_collection(geocoder.geocode(query, limit))
            assert normalized(doc) == want, (query, limit)
    # The default limit is geocode's 10; a trailing slash is the same endpoint.
    assert server.get("/api/?" + q(q="rue de la paix"))[1] == server.get("/api?" + q(q="rue de la paix", limit=10))[1]
    status, doc = server.get("/api?" + q(q="3 rue de la paix ville"))
    props = doc["features"][0]["properties"]
    assert props["type"] == "house" and props["housenumber"] == "3" and props["street"] == "Rue de la Paix"
    assert props["city"] == "Ville" and props["postcode"] == "75002" and props["countrycode"] == "FR"

    for lat, lon in [(48.85, 2.35), (48.8502, 2.3502), (48.9, 2.4), (0.0, 0.0), (90, 180), (-90, -180)]:
        for limit in (1, 3):
            status, doc = server.get("/reverse?" + q(lat=lat, lon=lon, limit=limit))
            assert status == 200
            assert normalized(doc) == expected_collection(geocoder.reverse(lat, lon, limit)), (lat, lon, limit)
    # Photon's default for reverse is the one nearest place.
    assert len(server.get("/reverse?lat=48.85&lon=2.35")[1]["features"]) == 1
    # radius (km) keeps only what lies within it.
    far = server.get("/reverse?" + q(lat=48.86, lon=2.35, limit=5))[1]["features"]
    assert far and all(f["properties"]["distance_m"] > 1000 for f in far)
    assert server.get("/reverse?" + q(lat=48.86, lon=2.35, limit=5, radius=1))[1]["features"] == []
    assert len(server.get("/reverse?" + q(lat=48.86, lon=2.35, limit=5, radius=2))[1]["features"]) == len(far)

    for limit in (None, 1, 5):
        path = "/batch" + (f"?limit={limit}" if limit else "")
        r, data = server.request("POST", path, body=json.dumps(QUERIES), headers={"Content-Type": "application/json"})
        assert r.status == 200, data
        assert normalized(json.loads(data)) == [expected_collection(x) for x in
                                                geocoder.geocode_many(QUERIES, limit or 1)]
    r, data = server.request("POST", "/batch", body=b"[]")
    assert (r.status, json.loads(data)) == (200, [])
    # More queries than one slice of the pool, in order.
    many = [QUERIES[i % len(QUERIES)] for i in range(700)]
    r, data = server.request("POST", "/batch", body=json.dumps(many))
    assert normalized(json.loads(data)) == [expected_collection(x) for x in geocoder.geocode_many(many, 1)]


def test_photon_parameters(server, geocoder):
    base = server.get("/api?" + q(q="rue de la paix", limit=5))[1]
    assert base["features"]
    # Parameters of Photon that do not apply here are accepted and ignored.
    for extra in ({"lang": "de"}, {"lat": 52, "lon": 13, "zoom": 12, "location_bias_scale": 0.2},
                  {"osm_tag": "tourism:museum"}, {"dedupe": 0}, {"unknown": "x"}, {"lang": "\u00e9\u00e8"}):
        assert server.get("/api?" + q(q="rue de la paix", limit=5, **extra))[1] == base, extra
    # The filters of Photon: layer, countrycode, bbox.
    streets = server.get("/api?" + q(q="rue de la paix", limit=5, layer="street"))[1]["features"]
    assert streets and all(f["properties"]["type"] == "street" for f in streets)
    assert server.get("/api?" + q(q="rue de la paix", countrycode="DE"))[1]["features"] == []
    assert server.get("/api?" + q(q="rue de la paix", limit=5, countrycode="fr"))[1] == base
    assert server.get("/api?" + q(q="rue de la paix", limit=5, bbox="2,48,3,49"))[1] == base
    assert server.get("/api?" + q(q="rue de la paix", bbox="3,48,4,49"))[1]["features"] == []
    houses = server.get("/reverse?" + q(lat=48.85, lon=2.35, limit=3, layer="house"))[1]["features"]
    assert len(houses) == 3
    # A percent-encoded and a plus-encoded space read the same.
    assert server.get("/api?q=rue%20de+la%20paix&limit=5")[1] == base
    # Raw UTF-8 in the target reads as its percent-encoded form.
    encoded = server.get("/api?" + q(q="3 rue de la paix, ville é"))[1]
    raw = raw_exchange(server, "GET /api?q=3+rue+de+la+paix,+ville+é HTTP/1.1\r\nConnection: close\r\n\r\n"
                       .encode())
    assert status_of(raw) == 200 and json.loads(raw.partition(b"\r\n\r\n")[2]) == encoded


def test_status_and_http_niceties(server, sheet):
    status, doc = server.get("/status")
    assert status == 200
    assert doc["status"] == "Ok" and doc["country"] == "fr" and doc["countrycode"] == "FR"
    assert (doc["communes"], doc["streets"], doc["houses"]) == (1, 3, 6)
    assert doc["meta"]["source"] == "test fixture" and doc["poi"] is None
    # Texts with quotes, backslashes and control characters are escaped.
    assert doc["meta"]["note"] == ODD_META
    props = server.get("/api?" + q(q=QUERIES[-1], limit=1))[1]["features"][0]["properties"]
    assert props["street"] == QUOTED_STREET
    assert doc["limits"]["limit"] == 100 and doc["limits"]["batch"] == 1000 and doc["limits"]["timeout_s"] == 30

    r, data = server.request("GET", "/status")
    assert r.getheader("Content-Type") == "application/json; charset=utf-8"
    assert r.getheader("Access-Control-Allow-Origin") is None
    assert r.getheader("X-Content-Type-Options") == "nosniff"
    # HEAD: the headers of GET, no body.
    r, data = server.request("HEAD", "/api?q=ville")
    assert r.status == 200 and data == b""
    assert int(r.getheader("Content-Length")) == len(server.request("GET", "/api?q=ville")[1])
    r, _ = server.request("OPTIONS", "/api")
    assert r.status == 204 and "GET" in r.getheader("Allow")

    # Keep-alive: one connection serves many requests.
    c = server.conn()
    for query in QUERIES:
        r, data = server.request("GET", "/api?" + q(q=query), conn=c)
        assert r.status == 200 and json.loads(data)["type"] == "FeatureCollection"
    c.close()

    # The access log has one escaped line per request.
    server.request("GET", "/api?q=ville&note=%0Aforged")
    time.sleep(0.2)
    lines = [line for line in server.lines if '"GET /api?q=ville&note=%0Aforged HTTP/1.1" 200 ' in line]
    assert len(lines) == 1 and lines[0].startswith("127.0.0.1 - - [")


ERRORS = [
    ("/api", 400, "missing search term"),
    ("/api?q=", 400, "missing search term"),
    ("/api?q=+++", 400, "missing search term"),
    ("/api?Q=ville", 400, "missing search term"),
    ("/api?q=ville&limit=-1", 400, "limit"),
    ("/api?q=ville&limit=0", 400, "limit"),
    ("/api?q=ville&limit=abc", 400, "limit"),
    ("/api?q=ville&limit=1.5", 400, "limit"),
    ("/api?q=ville&limit=", 400, "limit"),
    ("/api?q=ville&limit=%201", 400, "limit"),
    ("/api?q=ville&limit=1e3", 400, "limit"),
    ("/api?q=%zz", 400, "percent escape"),
    ("/api?q=abc%4", 400, "percent escape"),
    ("/api?q=%", 400, "percent escape"),
    ("/api?q=%C3%28", 400, "UTF-8"),
    ("/api?q=%FF%FE", 400, "UTF-8"),
    ("/api?q=%ED%A0%80", 400, "UTF-8"),  # an encoded surrogate
    ("/api?q=ville&%FF=1", 400, "UTF-8"),
    ("/api?q=ville&layer=planet", 400, "layer"),
    ("/api?q=ville&countrycode=FRA", 400, "countrycode"),
    ("/api?q=ville&bbox=1,2,3", 400, "bbox"),
    ("/api?q=ville&bbox=1,2,3,nan", 400, "bbox"),
    ("/api?q=ville&bbox=3,2,1,4", 400, "bbox"),
    ("/reverse", 400, "missing parameter 'lat'"),
    ("/reverse?lat=48.85", 400, "missing parameter 'lon'"),
    ("/reverse?lat=abc&lon=2", 400, "lat must be a number"),
    ("/reverse?lat=48,85&lon=2", 400, "lat must be a number"),
    ("/reverse?lat=48.85&lon=", 400, "lon must be a number"),
    ("/reverse?lat=0x10&lon=2", 400, "lat must be a number"),
    ("/reverse?lat=1e999&lon=2", 400, "lat must be a number"),
    ("/reverse?lat=%2048.85&lon=2", 400, "lat must be a number"),
    ("/reverse?lat=nan&lon=2", 400, "lat=NaN"),
    ("/reverse?lat=NaN&lon=2", 400, "lat=NaN"),
    ("/reverse?lat=48&lon=inf", 400, "lon=inf"),
    ("/reverse?lat=-infinity&lon=2", 400, "lat=-inf"),
    ("/reverse?lat=91&lon=2", 400, "out of range"),
    ("/reverse?lat=91&lon=2&limit=0", 400, "limit"),
    ("/reverse?lat=48&lon=2&limit=-3", 400, "limit"),
    ("/reverse?lat=48&lon=2&radius=0", 400, "radius"),
    ("/reverse?lat=48&lon=2&radius=-1", 400, "radius"),
    ("/reverse?lat=48&lon=2&radius=inf", 400, "radius"),
    ("/nope", 404, "no such endpoint"),
    ("/", 404, "no such endpoint"),
    ("/api/x", 404, "no such endpoint"),
    ("/status/../etc/passwd", 404, "no such endpoint"),
]


@pytest.mark.parametrize("path,code,text", ERRORS)
def test_bad_parameters_get_json_errors(server, path, code, text):
    status, doc = server.get(path)
    assert status == code and text in doc["message"], doc


def test_huge_limits_are_cut(server, geocoder):
    for limit in ("1000", "18446744073709551616", "9" * 200, "+5"):
        status, doc = server.get("/api?" + q(q="rue de la paix", limit=limit))
        assert status == 200 and 0 < len(doc["features"]) <= 100
    assert server.get("/api?q=rue+de+la+paix&limit=+5")[0] == 400  # '+' decodes to a space


HOSTILE_QUERIES = [
    "\x00", "3 rue de la paix\x00ville", "\r\n\t\x1b[31m", "\u202e3 rue de la paix ville", "\ufeffville",
    "e\u0301" * 600, "\U0001F600" * 400, "\u00df" * 1500, "a" * 5000, "1" * 3000, "rue " * 1000,
    "%", "&q=x#frag?", "\\u0000\"'<script>", "-1e999 nan inf", "3 rue de la paix ville " + "\u00e9" * 600,
]


def test_hostile_query_texts_answer_as_in_process(server, geocoder):
    # Texts that are valid UTF-8 however odd (NUL, controls, bidi marks,
    # combining marks, astral characters, texts beyond the 1024-byte cut
    # ending in the middle of a character) are answered, through /api and
    # /batch, exactly as in process.
    for query in HOSTILE_QUERIES:
        status, doc = server.get("/api?" + q(q=query, limit=5))
        assert status == 200, (query[:20], doc)
        assert normalized(doc) == expected_collection(geocoder.geocode(query, 5)), query[:20]
    r, data = server.request("POST", "/batch?limit=2", body=json.dumps(HOSTILE_QUERIES))
    assert r.status == 200
    assert normalized(json.loads(data)) == [expected_collection(x) for x in geocoder.geocode_many(HOSTILE_QUERIES, 2)]


def test_methods_and_bad_bodies(server):
    r, data = server.request("POST", "/api?q=ville", body=b"x")
    assert r.status == 405 and "GET" in r.getheader("Allow") and json.loads(data)["message"]
    r, data = server.request("GET", "/batch")
    assert r.status == 405 and r.getheader("Allow").startswith("POST")
    r, data = server.request("DELETE", "/status")
    assert r.status == 405

    bodies = [b"", b" ", b"[", b"]", b"{}", b"null", b'"ville"', b"[1]", b'["ville", 2]', b'["ville", null]',
              b'[["ville"]]', b'[{"q": "ville"}]', b'["ville"] x', b'["ville",]', b"[" * 100000,
              b"[" * 100000 + b"]" * 100000, b'["\xff"]', b'["\xed\xa0\x80"]', b'["a\x00"]',
              b'{"queries": ["ville"]}', b"[1e999999]"]
    for body in bodies:
        r, data = server.request("POST", "/batch", body=body)
        doc = json.loads(data)
        assert r.status == 400 and doc["message"], (body[:20], doc)
    # Escaped control characters and a NUL are texts like any other.
    r, data = server.request("POST", "/batch", body=b'["ville\\u0000\\n\\"", "\\ud83d\\ude00"]')
    assert r.status == 200 and len(json.loads(data)) == 2

    r, data = server.request("POST", "/batch", body=json.dumps(["ville"] * 1001))
    assert r.status == 413 and "at most 1000" in json.loads(data)["message"]
    r, data = server.request("POST", "/batch?limit=11", body=json.dumps(["ville"] * 1000))
    assert r.status == 413 and "at most 10000" in json.loads(data)["message"]
    r, data = server.request("POST", "/batch?limit=x", body=b'["ville"]')
    assert r.status == 400
    r, data = server.request("POST", "/batch?layer=city", body=b'["ville"]')
    assert r.status == 400


def raw_exchange(server, payload, wait=5.0):
    """Sends raw bytes and returns what the server answers until it closes."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=wait) as s:
        try:
            s.sendall(payload)
        except (BrokenPipeError, ConnectionResetError):
            pass
        chunks = []
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    break
                chunks.append(b)
        except (ConnectionResetError, socket.timeout):
            pass
    return b"".join(chunks)


def status_of(raw):
    return int(raw.split(b" ", 2)[1]) if raw.startswith(b"HTTP/1.") else None


def test_hostile_requests(server):
    # A query string beyond the request limit: refused, not read on.
    status, doc = server.get("/api?q=" + "a" * 100_000)
    assert status == 414 and "longer than" in doc["message"]
    # Long but within the limit: answered (the query is cut to 1024 bytes).
    assert server.get("/api?" + q(q="3 rue de la paix ville " + "é" * 2000))[0] == 200
    # Headers beyond the limit.
    r, data = server.request("GET", "/status", headers={f"X-Pad-{i}": "x" * 100 for i in range(300)})
    assert r.status == 431
    # Bytes that are not UTF-8, raw in the target.
    raw = raw_exchange(server, b"GET /api?q=\xff\xfe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert status_of(raw) == 400 and b"UTF-8" in raw
    # Not HTTP at all, a bad version, a space in the target.
    for version in (b"9.9", b"1.2", b"2.0", b"0.9"):
        raw = raw_exchange(server, b"GET /status HTTP/" + version + b"\r\n\r\n")
        assert status_of(raw) in (400, 505), raw
    for garbage in (b"GARBAGE\r\n\r\n", b"GET /a b HTTP/1.1\r\n\r\n",
                    b"\x00\x01\x02\r\n\r\n", b"GET /status HTTP/1.1\r\nBad Header\r\n\r\n",
                    b"GET /status HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
                    b"POST /batch HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"):
        raw = raw_exchange(server, garbage)
        assert raw == b"" or status_of(raw) == 400, (garbage, raw[:80])
    # Absolute and asterisk targets.
    raw = raw_exchange(server, b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert status_of(raw) == 400

    # Bodies beyond the limit: with a length, refused before it is read;
    # chunked, refused when the limit is passed; a length that lies.
    big = json.dumps(["3 rue de la paix ville"] * 60_000).encode()
    assert len(big) > 1 << 20
    r, data = server.request("POST", "/batch", body=big)
    assert r.status == 413 and "larger than 1048576" in json.loads(data)["message"]

    def chunks():
        for _ in range(40):
            yield b'["' + b"a" * 65536 + b'",'
        yield b'"x"]'

    c = server.conn()
    c.request("POST", "/batch", body=chunks(), encode_chunked=True)
    r = c.getresponse()
    assert r.status == 413
    c.close()
    raw = raw_exchange(server, b"POST /batch HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999\r\n\r\n[")
    assert status_of(raw) == 413
    raw = raw_exchange(server, b"POST /batch HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999999999999999999\r\n\r\n")
    assert status_of(raw) == 400
    # Expect: 100-continue is honoured.
    body = json.dumps(["ville"]).encode()
    raw = raw_exchange(server, b"POST /batch HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nConnection: close\r\n"
                       b"Content-Length: %d\r\n\r\n" % len(body) + body)
    assert raw.startswith(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK")

    # After all that the server still answers.
    assert server.get("/status")[0] == 200
    assert server.proc.poll() is None


def test_slow_and_idle_clients_do_not_block_others(sheet):
    s = Server(sheet, "--threads", "1", "--timeout", "1")
    try:
        idle = [socket.create_connection(("127.0.0.1", s.port)) for _ in range(20)]
        slow = socket.create_connection(("127.0.0.1", s.port))
        slow.sendall(b"GET /status HTTP/1.1\r\nHost: x\r\n")  # never ends its headers
        t = time.monotonic()
        assert s.get("/api?q=ville")[0] == 200
        assert time.monotonic() - t < 0.9  # answered while they hang on, with one thread
        # They are closed once the timeout passes.
        for sock in idle + [slow]:
            sock.settimeout(10)
            assert sock.recv(100) == b""
            sock.close()
    finally:
        assert s.stop() == 0


def test_concurrent_clients_get_in_process_answers(server, geocoder):
    cases = [(query, k) for query in QUERIES for k in (1, 5)]
    want = {(query, k): expected_collection(geocoder.geocode(query, k)) for query, k in cases}
    points = [(48.85 + i * 1e-4, 2.35 + (i % 3) * 1e-4) for i in range(10)]
    want_rev = {p: expected_collection(geocoder.reverse(*p, 3)) for p in points}

    def client(n):
        c = server.conn()
        bad = []
        for i in range(60):
            if i % 3 == 2:
                p = points[(n + i) % len(points)]
                r, data = server.request("GET", "/reverse?" + q(lat=p[0], lon=p[1], limit=3), conn=c)
                if normalized(json.loads(data)) != want_rev[p]:
                    bad.append(p)
            else:
                case = cases[(n * 7 + i) % len(cases)]
                r, data = server.request("GET", "/api?" + q(q=case[0], limit=case[1]), conn=c)
                if normalized(json.loads(data)) != want[case]:
                    bad.append(case)
        c.close()
        return bad

    def batcher(n):
        r, data = server.request("POST", "/batch?limit=2", body=json.dumps(QUERIES * 20))
        return [] if normalized(json.loads(data)) == [expected_collection(x) for x in
                                                      geocoder.geocode_many(QUERIES * 20, 2)] else ["batch"]

    with ThreadPoolExecutor(10) as ex:
        futures = [ex.submit(client, n) for n in range(8)] + [ex.submit(batcher, n) for n in range(2)]
        assert [f.result() for f in futures] == [[]] * 10


def test_poi_layer_answers(build_sheet):
    addr = build_sheet(town_desc(), "serve-poi-addr.sheet")
    poi = build_sheet(poi_desc(), "serve-poi-layer.sheet", "--layer", "poi")
    g = orbisto.Geocoder(addr, poi=poi)
    s = Server(addr, "--poi", poi)
    try:
        for query in ("tour panorama", "2 rue de la paix ville", "rue de la paix"):
            assert normalized(s.get("/api?" + q(q=query, limit=3))[1]) == expected_collection(g.geocode(query, 3))
        props = s.get("/api?q=tour+panorama")[1]["features"][0]["properties"]
        assert props["type"] == "house" and props["name"] == "Tour Panorama" and "street" not in props
        assert s.get("/status")[1]["poi"]["streets"] == 2
    finally:
        assert s.stop() == 0


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stop_signal_finishes_requests_in_flight(sheet, sig):
    s = Server(sheet, "--threads", "2", "--cors", "*")
    r, _ = s.request("GET", "/status")
    assert r.getheader("Access-Control-Allow-Origin") == "*"
    idle = s.conn()
    s.request("GET", "/status", conn=idle)  # a keep-alive connection, now idle
    # A request whose body is still on its way when the signal comes.
    body = json.dumps(QUERIES).encode()
    busy = socket.create_connection(("127.0.0.1", s.port), timeout=10)
    busy.sendall(b"POST /batch HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body) + body[:5])
    time.sleep(0.3)
    s.proc.send_signal(sig)
    time.sleep(0.3)
    busy.sendall(body[5:])
    answer = b""
    while True:
        chunk = busy.recv(65536)
        if not chunk:
            break
        answer += chunk
    head, _, payload = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200") and b"Connection: close" in head
    assert len(json.loads(payload)) == len(QUERIES)
    assert s.proc.wait(timeout=20) == 0
    assert any("stopped" in line for line in s.lines)
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", s.port), timeout=2).close()
    idle.close()


def test_command_line_errors(sheet, tmp_path):
    def run(*args):
        return subprocess.run([serve_exe(), *map(str, args)], capture_output=True, timeout=60)

    p = run(tmp_path / "missing.sheet")
    assert p.returncode == 4 and b"cannot open" in p.stderr
    p = run(sheet, "--threads", "0")
    assert p.returncode == 2 and b"--threads" in p.stderr
    p = run(sheet, "--port", "70000")
    assert p.returncode == 2
    p = run(sheet, "--bogus")
    assert p.returncode == 2
    p = run("--help")
    assert p.returncode == 0 and b"/reverse" in p.stdout
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    p = run(sheet, "--port", taken.getsockname()[1])
    taken.close()
    assert p.returncode == 5 and b"cannot listen" in p.stderr
