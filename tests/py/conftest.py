"""Shared fixtures: sheets are built with our own builder (orbisto-build)."""
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
SHARED_DATA = Path(os.environ.get("ORBISTO_SHARED_DATA", REPO.parent / "shared" / "data"))


def builder_exe():
    exe = os.environ.get("ORBISTO_BUILD_EXE") or shutil.which("orbisto-build")
    if not exe:
        pytest.fail("orbisto-build is not on PATH (install the package with `pip install .`)")
    return exe


def run_builder(inputs, out, *args):
    cmd = [builder_exe(), *map(str, inputs), "-o", str(out), "-q", *map(str, args)]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"orbisto-build failed: {proc.stderr}")
    return out


@pytest.fixture(scope="session")
def build_sheet(tmp_path_factory):
    """build_sheet(desc_dict, name, *cli_args) -> path of a built sheet."""
    root = tmp_path_factory.mktemp("sheets")

    def build(desc, name="fixture.sheet", *args, directory=None):
        d = Path(directory) if directory else root
        d.mkdir(parents=True, exist_ok=True)
        src = d / (Path(name).stem + ".json")
        src.write_text(json.dumps(desc), encoding="utf-8")
        return run_builder([src], d / name, *args)

    return build


def town_desc(country="fr", layer=None, lat=48.85, lon=2.35):
    """A small town: two streets with a few houses each."""
    desc = {
        "format_version": 7,
        "country": country,
        "communes": [{"code": "1", "name": "Ville", "weight": 100, "lat": lat, "lon": lon}],
        "streets": [
            {"name": "Rue de la Paix", "commune": "1", "postcode": "75002",
             "houses": [{"number": n, "lat": lat + n * 1e-5, "lon": lon} for n in (1, 2, 3, 5)]},
            {"name": "Avenue Test", "commune": "1", "postcode": "75002",
             "houses": [{"number": "4b", "lat": lat, "lon": lon + 2e-4}]},
        ],
    }
    if layer:
        desc["layer"] = layer
    return desc


@pytest.fixture(scope="session")
def town(build_sheet):
    return build_sheet(town_desc(), "town.sheet")
