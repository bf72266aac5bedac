"""The manual's Python tutorials run as they are printed: each docs/tutorials/*.py in a scratch
folder of its own (their checks are assertions inside them)."""

import pathlib
import runpy

import matplotlib

matplotlib.use("Agg")

import pytest

TUTORIALS = pathlib.Path(__file__).resolve().parents[2] / "docs" / "tutorials"
SCRIPTS = sorted(TUTORIALS.glob("*.py")) if TUTORIALS.is_dir() else []


# Without the checkout (the tests copied out, as the installed wheel's test runs them) one skipped
# case says why.
@pytest.mark.parametrize("script", SCRIPTS or [None], ids=lambda path: path.stem if path else "none")
def test_tutorial_runs(script, tmp_path, monkeypatch, capsys):
    if script is None:
        pytest.skip("the tutorials are in the checkout's docs/tutorials/, not beside a copy of the tests")
    monkeypatch.chdir(tmp_path)
    runpy.run_path(str(script), run_name="__main__")
    assert capsys.readouterr().out, "a tutorial prints what it shows"
