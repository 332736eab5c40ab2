"""orbisto-build's command line: refused rows, refused arguments, and what a
failed build leaves behind (nothing), driven through the real executable."""
import gzip
import os
import re
import resource
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import SHARED_DATA, builder_exe, town_desc

HEADER = "LON,LAT,NUMBER,STREET,UNIT,CITY,DISTRICT,REGION,POSTCODE,ID,HASH\n"
GOOD = "2.35,48.85,12,Rue de la Paix,,Paris,,,75002,1,\n"


def run(*args, preexec_fn=None):
    return subprocess.run([builder_exe(), *map(str, args)], capture_output=True, preexec_fn=preexec_fn)


def build(tmp_path, rows, *args, name="in.csv", data=None):
    src = tmp_path / name
    src.write_bytes(data if data is not None else (HEADER + GOOD + rows).encode("utf-8", "surrogateescape"))
    out = tmp_path / "out.sheet"
    return run(src, "-o", out, "--country", "fr", *args), out


def rejected(proc):
    m = re.search(r"rejected: (\d+)", proc.stderr.decode("utf-8", "replace"))
    return int(m.group(1)) if m else None


def leftovers(directory, keep=()):
    return sorted(p.name for p in Path(directory).iterdir() if p.name not in keep)


BAD_ROWS = [
    ("abc,48.85,1,Rue A,,Paris,,,75002,2,\n", "not decimal numbers"),
    ("N/A,48.85,1,Rue A,,Paris,,,75002,2,\n", "not decimal numbers"),
    ("-,48.85,1,Rue A,,Paris,,,75002,2,\n", "not decimal numbers"),
    ("2.35x,48.85,1,Rue A,,Paris,,,75002,2,\n", "not decimal numbers"),
    ("0x10,48.85,1,Rue A,,Paris,,,75002,2,\n", "not decimal numbers"),
    ("inf,48.85,1,Rue A,,Paris,,,75002,2,\n", "not decimal numbers"),
    ("nan,48.85,1,Rue A,,Paris,,,75002,2,\n", "not decimal numbers"),
    ("2.35,,1,Rue A,,Paris,,,75002,2,\n", "coordinates missing"),
    ("2.35,95,1,Rue A,,Paris,,,75002,2,\n", "out of range"),
    ("200,48.85,1,Rue A,,Paris,,,75002,2,\n", "out of range"),
    ("1e400,48.85,1,Rue A,,Paris,,,75002,2,\n", "not decimal numbers"),
    ("2.35,48.85,1,Rue A,,Paris\n", "fewer columns"),
    ("9,52,2.35,48.85,1,Rue A,,Paris,,,75002,2,\n", "more columns"),  # an unquoted "9,52"
    ("2.35,48.85,1,\"Rue A,,Paris,,,75002,2,\n", "unbalanced quote"),
    ("2.35,48.85,1,\"Rue\"A,,Paris,,,75002,2,\n", "after a closing quote"),
    ("2.35,48.85,1,Rue \udce9,,Paris,,,75002,2,\n", "not valid UTF-8"),  # a Latin-1 byte
    ("2.35,48.85,1,Rue\x00A,,Paris,,,75002,2,\n", "NUL byte"),
    ("\x00\x00\x00\x00\x00\n", "NUL byte"),
    ("2.35,48.85,1," + "x" * 300 + ",,Paris,,,75002,2,\n", "longer than 255 bytes"),
    ("2.35,48.85,1,Rue A,," + "P" * 300 + ",,,75002,2,\n", "longer than 255 bytes"),
    ("2.35,48.85,bis,Rue A,,Paris,,,75002,2,\n", "house number"),
]


@pytest.mark.parametrize("row,reason", BAD_ROWS)
def test_bad_rows_are_refused_with_their_reason(tmp_path, row, reason):
    # A good row after the bad one must still be read (an open quote does
    # not swallow the rows after it).
    later = "2.351,48.851,14,Rue de la Paix,,Paris,,,75002,3,\n"
    proc, out = build(tmp_path, row + later)
    err = proc.stderr.decode("utf-8", "replace")
    assert proc.returncode == 0, err
    assert rejected(proc) == 1, err
    assert reason in err
    assert re.search(r"addresses read: 3\b", err), err
    assert "\r" not in err


def test_bad_rows_leave_no_empty_names(tmp_path):
    import orbisto
    proc, out = build(tmp_path, "2.36,48.86,5,Rue \udce9t\udce9,,Paris,,,75002,2,\n")
    assert rejected(proc) == 1
    g = orbisto.Geocoder(str(out))
    assert all(r["street"] and r["commune"] for r in g.reverse(48.86, 2.36, k=5))


def test_latin1_is_read_when_declared(tmp_path):
    import orbisto
    data = (HEADER + "2.36,48.86,5,Rue \xe9t\xe9,,Paris,,,75002,2,\n").encode("latin-1")
    proc, out = build(tmp_path, "", "--encoding", "latin-1", data=data)
    assert proc.returncode == 0 and rejected(proc) == 0, proc.stderr
    [hit] = orbisto.Geocoder(str(out)).geocode("5 rue ete paris", k=1)
    assert hit["street"] == "Rue été"


def test_sample_of_a_crlf_file_has_no_line_ending(tmp_path):
    data = (HEADER + GOOD + "abc,48.85,1,Rue A,,Paris,,,75002,2,\n").replace("\n", "\r\n").encode()
    proc, _ = build(tmp_path, "", data=data)
    err = proc.stderr.decode()
    assert rejected(proc) == 1 and "(first: abc,48.85,1,Rue A,,Paris,,,75002,2,)\n" in err


def test_huge_fields_are_refused_quickly(tmp_path):
    # A 10 MB street name once took seconds and gigabytes; it is now one bad row.
    proc, out = build(tmp_path, "2.35,48.85,3," + "a" * 10_000_000 + ",,Paris,,,75002,2,\n")
    assert proc.returncode == 0 and rejected(proc) == 1
    assert "longer than 65536 bytes" in proc.stderr.decode()
    assert out.stat().st_size < 20_000


@pytest.mark.parametrize("args,ok,message", [
    ([], False, "--country is required"),
    (["--country", "zz"], False, "two-letter ISO 3166 code"),
    (["--country", "france"], False, "two-letter ISO 3166 code"),
    (["--country", "f"], False, "two-letter ISO 3166 code"),
    (["--country", "FR"], True, ""),
    (["--country", "pl"], True, "no address rules of its own for country 'pl'"),
])
def test_country_is_required_and_checked(tmp_path, args, ok, message):
    src = tmp_path / "in.csv"
    src.write_text(HEADER + GOOD)
    out = tmp_path / "out.sheet"
    proc = run(src, "-o", out, *args)
    assert (proc.returncode == 0) == ok, proc.stderr
    assert message in proc.stderr.decode()
    if ok:
        assert b"country\x02\x00\x00\x00" + args[1].lower().encode() in out.read_bytes()
    else:
        assert not out.exists()


def test_version_and_unknown_option():
    proc = run("--version")
    assert proc.returncode == 0 and proc.stdout.decode().startswith("orbisto-build ")
    proc = run("--frobnicate")
    assert proc.returncode == 2 and b"unknown option --frobnicate" in proc.stderr


def test_no_write_through_a_link_at_the_old_temporary_name(tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("precious")
    (tmp_path / "out.sheet.tmp").symlink_to(victim)
    proc, out = build(tmp_path, "")
    assert proc.returncode == 0, proc.stderr
    assert victim.read_text() == "precious"
    assert out.is_file() and not out.is_symlink()
    assert leftovers(tmp_path) == ["in.csv", "out.sheet", "out.sheet.tmp", "victim.txt"]


def test_no_write_through_a_link_at_the_sidecar_name(tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("precious")
    (tmp_path / "out_admin.bin").symlink_to(victim)
    geo = tmp_path / "regions.geojson"
    geo.write_text('{"type":"FeatureCollection","features":[{"type":"Feature",'
                   '"properties":{"name":"Centre"},"geometry":{"type":"Polygon","coordinates":'
                   '[[[2.3,48.8],[2.4,48.8],[2.4,48.9],[2.3,48.9],[2.3,48.8]]]}}]}')
    proc, out = build(tmp_path, "", "--admin", geo)
    assert proc.returncode == 0, proc.stderr
    assert victim.read_text() == "precious"
    sidecar = tmp_path / "out_admin.bin"
    assert sidecar.is_file() and not sidecar.is_symlink() and sidecar.read_bytes().startswith(b"WOFA")
    assert run("--check", out).returncode == 0
    # A bad GeoJSON fails the build before anything is written.
    geo.write_text("{}")
    out.unlink()
    proc, out = build(tmp_path, "", "--admin", geo)
    assert proc.returncode == 1 and not out.exists()


def test_output_mode_follows_umask(tmp_path):
    old = os.umask(0o027)
    try:
        proc, out = build(tmp_path, "")
    finally:
        os.umask(old)
    assert proc.returncode == 0
    assert out.stat().st_mode & 0o777 == 0o640


def test_output_that_is_a_directory_or_an_input_is_refused(tmp_path):
    src = tmp_path / "in.csv"
    src.write_text(HEADER + GOOD)
    before = src.read_bytes()
    (tmp_path / "sub").mkdir()
    proc = run(src, "-o", tmp_path / "sub", "--country", "fr")
    assert proc.returncode == 1 and b"is a directory" in proc.stderr
    assert leftovers(tmp_path / "sub") == []
    # The same file under another spelling, and through a hard link.
    os.link(src, tmp_path / "alias.csv")
    for target in (tmp_path / "sub" / ".." / "in.csv", tmp_path / "alias.csv"):
        proc = run(src, "-o", target, "--country", "fr")
        assert proc.returncode == 1 and b"refusing to overwrite" in proc.stderr
        assert src.read_bytes() == before
    assert leftovers(tmp_path) == ["alias.csv", "in.csv", "sub"]


def test_a_failed_write_leaves_nothing(tmp_path):
    # A file-size limit makes the write fail part way (SIGXFSZ ignored, so
    # write() reports EFBIG): no sheet, no temporary file.
    src = tmp_path / "in.csv"
    src.write_text(HEADER + "".join(f"2.35,48.{8500 + i},{i},Rue {i % 50},,Paris,,,75002,{i},\n" for i in range(1, 3000)))
    out_dir = tmp_path / "out"
    out_dir.mkdir()

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

    proc = run(src, "-o", out_dir / "x.sheet", "--country", "fr", preexec_fn=limit)
    assert proc.returncode == 1 and b"cannot write" in proc.stderr
    assert leftovers(out_dir) == []


def test_interrupted_build_removes_its_temporary(tmp_path):
    # The check after writing runs on the temporary file; a signal then must
    # not leave it behind. Simulated by sending SIGTERM to a build that is
    # still reading a large input.
    src = tmp_path / "in.csv.gz"
    with gzip.open(src, "wt") as f:
        f.write(HEADER)
        for i in range(1, 400_000):
            f.write(f"2.35,48.{850000 + i % 1000},{i % 500 + 1},Rue {i % 3000},,Paris,,,75002,{i},\n")
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    p = subprocess.Popen([builder_exe(), src, "-o", out_dir / "x.sheet", "--country", "fr", "-q"])
    import time
    time.sleep(0.3)
    p.send_signal(signal.SIGTERM)
    p.wait()
    assert leftovers(out_dir) in ([], ["x.sheet"])


def test_check_finds_damage(build_sheet, tmp_path):
    sheet = build_sheet(town_desc(), "checked.sheet")
    proc = run("--check", sheet)
    assert proc.returncode == 0 and b"sound" in proc.stdout
    data = bytearray(sheet.read_bytes())
    toc = {data[6 + 17 * i]: (int.from_bytes(data[7 + 17 * i:15 + 17 * i], "little"),
                              int.from_bytes(data[15 + 17 * i:23 + 17 * i], "little")) for i in range(data[5])}
    for section, name in ((6, "houses"), (4, "street_names"), (9, "grid"), (7, "names")):
        off, length = toc[section]
        bad = bytearray(data)
        bad[off + length // 2] ^= 0x01
        damaged = tmp_path / f"damaged-{section}.sheet"
        damaged.write_bytes(bytes(bad))
        proc = run("--check", damaged)
        assert proc.returncode == 1, (name, proc.stderr)
        assert f"section {section} ({name})".encode() in proc.stderr
    # A map whose header no longer opens is named by its section.
    off, _ = toc[12]
    bad = bytearray(data)
    bad[off] = 9  # FST version 9
    damaged = tmp_path / "badmap.sheet"
    damaged.write_bytes(bytes(bad))
    proc = run("--check", damaged)
    assert proc.returncode == 1 and b"section 12 (words): FST error: Error opening FST" in proc.stderr
    truncated = tmp_path / "truncated.sheet"
    truncated.write_bytes(bytes(data[: len(data) - 10]))
    proc = run("--check", truncated)
    assert proc.returncode == 1 and b"truncated" in proc.stderr
    proc = run("--check", tmp_path / "missing.sheet")
    assert proc.returncode == 1 and b"cannot open" in proc.stderr


def test_check_reads_the_admin_sidecar(build_sheet, tmp_path):
    sheet = build_sheet(town_desc(), "withadmin.sheet", directory=tmp_path)
    sidecar = tmp_path / "withadmin_admin.bin"
    sidecar.write_bytes(b"WOFA" + (2).to_bytes(4, "little") + b"\x01A" + b"\x00" * 10)
    proc = run("--check", sheet)
    assert proc.returncode == 1 and b"withadmin_admin.bin: region 0 is truncated" in proc.stderr


def test_french_address_base_and_mixed_inputs(tmp_path):
    import orbisto
    ban = tmp_path / "ban.txt"  # the format is told by the content, not the name
    ban.write_text(
        "id;id_fantoir;numero;rep;nom_voie;code_postal;code_insee;nom_commune;code_insee_ancienne_commune;"
        "nom_ancienne_commune;x;y;lon;lat;type_position;alias;nom_ld;libelle_acheminement;nom_afnor;"
        "source_position;source_nom_voie;certification_commune;cad_parcelles\n"
        "75101_x_00012;;12;bis;Rue de Rivoli;75001;75101;Paris 1er Arrondissement;;;0;0;2.3400;48.8600;"
        "entrée;;;PARIS;RUE DE RIVOLI;commune;commune;1;\n")
    oa = tmp_path / "oa.csv.gz"
    with gzip.open(oa, "wt") as f:
        f.write(HEADER + "2.3500,48.8700,3,Rue du Louvre,,Paris 1er Arrondissement,,,75001,1,\n")
    out = tmp_path / "mixed.sheet"
    proc = run(ban, oa, "-o", out, "--country", "fr", "-q")
    assert proc.returncode == 0, proc.stderr
    g = orbisto.Geocoder(str(out))
    hit = g.geocode("12bis rue de rivoli paris", k=1)[0]
    assert (hit["street"], hit["housenumber"], hit["postcode"]) == ("Rue de Rivoli", "12bis", "75001")
    assert g.geocode("3 rue du louvre paris", k=1)[0]["street"] == "Rue du Louvre"


def test_osm_input_addresses_ways_and_interpolation(tmp_path):
    import orbisto
    osm = tmp_path / "town.data"  # OSM XML under an unhelpful name
    osm.write_text("""<?xml version='1.0' encoding='UTF-8'?>
<osm version="0.6">
 <node id="1" lat="50.0000" lon="8.0000"><tag k="addr:housenumber" v="1"/><tag k="addr:street" v="Lindenweg"/>
  <tag k="addr:postcode" v="12345"/><tag k="addr:city" v="Dorf"/></node>
 <node id="2" lat="50.0000" lon="8.0010"><tag k="addr:housenumber" v="9"/><tag k="addr:street" v="Lindenweg"/>
  <tag k="addr:postcode" v="12345"/><tag k="addr:city" v="Dorf"/></node>
 <node id="3" lat="50.0010" lon="8.0000"/><node id="4" lat="50.0010" lon="8.0002"/>
 <node id="5" lat="50.0012" lon="8.0002"/><node id="6" lat="50.0012" lon="8.0000"/>
 <node id="7" lat="50.0020" lon="8.0000"><tag k="addr:housenumber" v="4"/><tag k="addr:place" v="Am Hof"/></node>
 <node id="10" lat="49.99" lon="7.99"/><node id="11" lat="49.99" lon="8.01"/>
 <node id="12" lat="50.01" lon="8.01"/><node id="13" lat="50.01" lon="7.99"/>
 <way id="100"><nd ref="1"/><nd ref="2"/><tag k="addr:interpolation" v="odd"/></way>
 <way id="101"><nd ref="3"/><nd ref="4"/><nd ref="5"/><nd ref="6"/><nd ref="3"/>
  <tag k="building" v="yes"/><tag k="addr:housenumber" v="2a"/><tag k="addr:street" v="Lindenweg"/>
  <tag k="addr:city" v="Dorf"/></way>
 <way id="102"><nd ref="10"/><nd ref="11"/><nd ref="12"/><nd ref="13"/><nd ref="10"/></way>
 <relation id="200"><member type="way" ref="102" role="outer"/><tag k="type" v="boundary"/>
  <tag k="boundary" v="administrative"/><tag k="admin_level" v="8"/><tag k="name" v="Gemeinde"/></relation>
</osm>
""")
    out = tmp_path / "osm.sheet"
    proc = run(osm, "-o", out, "--country", "de")
    err = proc.stderr.decode()
    assert proc.returncode == 0, err
    assert "3 interpolated" in err and "1 localities from 1 boundaries" in err
    g = orbisto.Geocoder(str(out))
    five = g.geocode("Lindenweg 5, 12345 Dorf", k=1)[0]
    assert five["housenumber"] == "5" and five["precision"] == "house"
    assert abs(five["lon"] - 8.0005) < 1e-6 and abs(five["lat"] - 50.0) < 1e-6
    two = g.geocode("Lindenweg 2a Dorf", k=1)[0]
    assert two["housenumber"] == "2a" and abs(two["lat"] - 50.0011) < 1e-4
    hof = g.geocode("Am Hof 4 Gemeinde", k=1)[0]
    assert (hof["street"], hof["commune"]) == ("Am Hof", "Gemeinde")


def test_shipped_profile_is_used_by_default(tmp_path):
    src = tmp_path / "in.csv"
    src.write_text("LON,LAT,NUMBER,STREET,CITY,POSTCODE\n6.5,53.2,40,Voorjaarstraat,Groningen,9700 AB\n")
    with_default = run(src, "-o", tmp_path / "a.sheet", "--country", "nl")
    assert with_default.returncode == 0 and b"profile: " in with_default.stderr
    without = run(src, "-o", tmp_path / "b.sheet", "--country", "nl", "--no-profile")
    assert without.returncode == 0 and b"profile: " not in without.stderr
    assert (tmp_path / "a.sheet").read_bytes() != (tmp_path / "b.sheet").read_bytes()
    own = tmp_path / "own.json"
    own.write_text('{"street_type_words": ["zzz"]}')
    proc = run(src, "-o", tmp_path / "c.sheet", "--country", "nl", "--profile", own)
    assert proc.returncode == 0 and f"profile: {own}".encode() in proc.stderr


@pytest.mark.skipif(not (SHARED_DATA / "raw" / "small-countries-osm" / "monaco.osm.pbf").exists(),
                    reason="shared data not present")
def test_real_pbf_builds_a_sound_sheet(tmp_path):
    out = tmp_path / "mc.sheet"
    proc = run(SHARED_DATA / "raw" / "small-countries-osm" / "monaco.osm.pbf", "-o", out, "--country", "MC")
    assert proc.returncode == 0, proc.stderr
    assert run("--check", out).returncode == 0
