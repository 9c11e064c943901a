"""`pip install .` leaves nothing in the source tree: the build backend builds in a temporary
directory it removes afterwards (a full wheel build is too slow for the suite, so the test reads
the setting the backend reads)."""
from pathlib import Path

import pytest

ROOT = Path(__file__).parents[1]


def test_a_wheel_builds_outside_the_source_tree():
    reader = pytest.importorskip("scikit_build_core.settings.skbuild_read_settings")
    settings = reader.SettingsReader.from_file(ROOT / "pyproject.toml", state="wheel").settings
    # Empty means a temporary directory; any other value is a folder under the checkout.
    assert settings.build_dir == ""
