"""orbisto-geocode: CSV in, CSV out, in order, with clear errors."""
import csv
import io
import os
import shutil
import subprocess

import pytest

import orbisto
from conftest import town_desc

RESULT_COLUMNS = ["lat", "lon", "precision", "confidence", "housenumber", "street", "postcode", "commune",
                  "flags"]


def exe():
    path = os.environ.get("ORBISTO_GEOCODE_EXE") or shutil.which("orbisto-geocode")
    if not path:
        pytest.fail("orbisto-geocode is not on PATH (install the package with `pip install .`)")
    return path


def run(*args, stdin=None):
    return subprocess.run([exe(), *map(str, args)], input=stdin, capture_output=True, timeout=300)


def rows_of(data):
    return list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))


def expected_cells(g, q):
    r = g.geocode(q, 1)
    if not r:
        return [""] * len(RESULT_COLUMNS)
    r = r[0]
    return [f"{r['lat']:.7f}", f"{r['lon']:.7f}", r["precision"], f"{r['confidence']:.2f}",
            r.get("housenumber", ""), r["street"], r["postcode"], r["commune"], "|".join(r.get("flags", []))]


@pytest.fixture(scope="module")
def sheet(build_sheet):
    return build_sheet(town_desc(), "cli.sheet")


def test_column_mode_keeps_rows_quoting_and_order(sheet, tmp_path):
    g = orbisto.Geocoder(sheet)
    rows = [["id", "address", "note"],
            ["1", "3 rue de la paix, ville", 'say "hi"'],
            ["2", "avenue test 4b", "two\nlines"],
            ["3", "nowhere at all", ""],
            ["4", "", "empty query"]]
    src = tmp_path / "in.csv"
    with open(src, "w", newline="", encoding="utf-8") as f:
        csv.writer(f, lineterminator="\r\n").writerows(rows)
    out = tmp_path / "out.csv"
    p = run(sheet, src, "--column", "address", "-o", out)
    assert p.returncode == 0, p.stderr
    got = rows_of(out.read_bytes())
    assert got[0] == rows[0] + RESULT_COLUMNS
    for row, line in zip(rows[1:], got[1:], strict=True):
        assert line == row + expected_cells(g, row[1])
    assert got[1][len(rows[0]) + 2] == "house"
    assert b"4 rows in" in p.stderr and b"rows/s" in p.stderr and b"2 with an answer" in p.stderr

    # Standard input and output, a byte order mark, a missing trailing field.
    p = run(sheet, "-", "-c", "address", "-o", "-", "-q",
            stdin="\ufeffid,address,note\n9,avenue test 4b\n".encode())
    assert p.returncode == 0 and p.stderr == b""
    assert rows_of(p.stdout)[1] == ["9", "avenue test 4b", ""] + expected_cells(g, "avenue test 4b")


def test_many_rows_stream_in_order(sheet):
    g = orbisto.Geocoder(sheet)
    qs = [f"{n % 6} rue de la paix ville" if n % 3 else "avenue test 4b" for n in range(10_000)]
    data = "q\n" + "".join(q + "\n" for q in qs)
    p = run(sheet, "--threads", "2", "-q", stdin=data.encode())  # one column: it is the query
    assert p.returncode == 0, p.stderr
    got = rows_of(p.stdout)
    answers = {q: expected_cells(g, q) for q in set(qs)}
    assert got[1:] == [[q] + answers[q] for q in qs]


def test_template_and_reverse(sheet):
    g = orbisto.Geocoder(sheet)
    data = ("street;number;postcode;city\n"
            "Rue de la Paix;3;75002;Ville\n"
            "Avenue Test;;;Ville\n").encode()
    p = run(sheet, "-d", ";", "--template", "{street} {number}, {postcode} {city}", "-q", stdin=data)
    assert p.returncode == 0, p.stderr
    got = list(csv.reader(io.StringIO(p.stdout.decode()), delimiter=";"))
    assert got[0][4:] == ["result_" + c for c in RESULT_COLUMNS]  # "street" is an input column
    assert got[1][4:] == expected_cells(g, "Rue de la Paix 3, 75002 Ville")
    assert got[2][4:] == expected_cells(g, "Avenue Test, Ville")  # blank columns leave no stray commas

    data = "name,lat,lon\nnear,48.85003,2.35\nbad,north,2.35\nfar,91,0\n".encode()
    p = run(sheet, "--reverse", "--prefix", "r_", "-q", stdin=data)
    assert p.returncode == 0, p.stderr
    got = rows_of(p.stdout)
    assert got[0] == ["name", "lat", "lon"] + ["r_" + c for c in RESULT_COLUMNS] + ["r_distance_m"]
    near = g.reverse(48.85003, 2.35, 1)[0]
    assert got[1][3:] == [f"{near['lat']:.7f}", f"{near['lon']:.7f}", near["precision"],
                          f"{near['confidence']:.2f}", near["housenumber"], near["street"], near["postcode"],
                          near["commune"], "", f"{near['distance_m']:.1f}"]
    assert got[2][3:] == [""] * 10 and got[3][3:] == [""] * 10


@pytest.mark.parametrize("args,stdin,code,message", [
    (["-c", "adress"], b"id,address\n1,x\n", 2,
     b"column 'adress' (--column) is not in the input; its columns are: id, address"),
    ([], b"id,address\n1,x\n", 2, b"name the address column with --column or build it with --template"),
    (["--template", "{street} {nr}"], b"street,number\nx,1\n", 2, b"column 'nr' (from --template)"),
    (["--reverse"], b"lat,lon,result_lat\n1,2,3\n", 2,
     b"the input already has a column 'result_lat'; name the result columns apart with --prefix"),
    (["--prefix", "", "-c", "lat"], b"lat\n1\n", 2, b"the input already has a column 'lat'"),
    (["--bogus"], b"", 2, b"unknown option --bogus"),
    (["-c", "q"], "q\nstra\u00dfe\n".encode("latin-1"), 3, b"line 2: not valid UTF-8"),
    (["-c", "q"], b'q\n"open quote\n1\n', 3, b"line 2: a quoted field is not closed"),
    (["-c", "q"], b'q\n"a"b\n', 3, b"line 2: text after the closing quote of a field"),
    (["-c", "q"], b"q\nx\ny,z\n", 3, b"line 3: 2 fields, but the header has 1"),
    (["-c", "q"], b"", 3, b"the input is empty: a header row is needed"),
])
def test_errors_have_messages_and_exit_codes(sheet, args, stdin, code, message):
    p = run(sheet, *args, stdin=stdin)
    assert p.returncode == code, p.stderr
    assert message in p.stderr


def test_file_errors(sheet, tmp_path):
    src = tmp_path / "in.csv"
    src.write_text("q\nx\n")
    p = run(tmp_path / "missing.sheet", src)
    assert p.returncode == 4 and p.stderr == f"orbisto-geocode: cannot open {tmp_path / 'missing.sheet'}\n".encode()
    junk = tmp_path / "junk.sheet"
    junk.write_bytes(b"x" * 1000)
    assert run(junk, src).returncode == 4
    p = run(sheet, tmp_path / "missing.csv")
    assert p.returncode == 3 and b"cannot open the input" in p.stderr
    p = run(sheet, src, "-o", src)
    assert p.returncode == 2 and b"is the input file" in p.stderr
    assert src.read_text() == "q\nx\n"
    p = run(sheet, src, "-o", tmp_path / "no-such-dir" / "out.csv")
    assert p.returncode == 5 and b"cannot create the output" in p.stderr
