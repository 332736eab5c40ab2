"""The installed type stubs satisfy `mypy --strict` on typical use, and catch misuse."""
import shutil
import subprocess
import sys
import textwrap

import pytest

GOOD = '''
from __future__ import annotations

import pathlib
from typing import TYPE_CHECKING

import orbisto

if TYPE_CHECKING:
    from orbisto import Result, ReverseResult


def best(g: orbisto.Geocoder, q: str) -> tuple[float, float] | None:
    hits: list[Result] = g.geocode(q, k=1)
    if not hits or hits[0]["confidence"] < 0.5:
        return None
    top = hits[0]
    if top["precision"] == "house" and "street_exact" in top.get("flags", []):
        print(top.get("housenumber", ""), top["street"], top["postcode"], top["commune"])
    return top["lat"], top["lon"]


g = orbisto.Geocoder(pathlib.Path("fr.sheet"), poi=None)
many: list[list[Result]] = g.geocode_many(("a", "b"), 1)
near: list[ReverseResult] = g.reverse(48.85, 2, k=3)
metres: float = near[0]["distance_m"]
print(best(g, "x"), many, metres, repr(g))
'''

BAD = '''
import orbisto

g = orbisto.Geocoder("fr.sheet")
g.geocode(5)
g.geocode_many(["a"], k="1")
x: str = g.geocode("a")[0]["lat"]
g.reverse(1.0, 2.0)[0]["flags"]
g.close()
'''


@pytest.mark.skipif(shutil.which("mypy") is None and subprocess.run(
    [sys.executable, "-m", "mypy", "--version"], capture_output=True).returncode != 0, reason="mypy not installed")
def test_stubs_pass_mypy_strict(tmp_path):
    good = tmp_path / "good.py"
    good.write_text(textwrap.dedent(GOOD))
    bad = tmp_path / "bad.py"
    bad.write_text(textwrap.dedent(BAD))
    cmd = [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--python-executable", sys.executable]
    p = subprocess.run(cmd + [str(good)], capture_output=True, text=True, cwd=tmp_path)
    assert p.returncode == 0, p.stdout + p.stderr
    p = subprocess.run(cmd + [str(bad)], capture_output=True, text=True, cwd=tmp_path)
    assert p.returncode == 1
    assert p.stdout.count("error:") == 5, p.stdout
