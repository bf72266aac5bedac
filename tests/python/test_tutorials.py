"""The manual's Python tutorials run as they are printed: each docs/tutorials/*.py in a scratch
folder of its own (their checks are assertions inside them), and what a page says the script
prints is what it prints."""

import pathlib
import re
import runpy

import matplotlib

matplotlib.use("Agg")

import pytest

# The checkout this file is in, if it is in one (tests/python/ of it), not a copy elsewhere.
HERE = pathlib.Path(__file__).resolve()
CHECKOUT = HERE.parents[2] if HERE.parent.parent.name == "tests" and HERE.parent.name == "python" else None
TUTORIALS = CHECKOUT / "docs" / "tutorials" if CHECKOUT else None
SCRIPTS = sorted(TUTORIALS.glob("*.py")) if TUTORIALS and TUTORIALS.is_dir() else []


def printed_on_its_page(script):
    """The text block after "It prints:" on the page that includes `script`, or None."""
    for page in TUTORIALS.glob("*.md"):
        text = page.read_text(encoding="utf-8")
        if f"{{literalinclude}} {script.name}" in text:
            found = re.search(r"It prints:\n\n```text\n(.*?)```", text, re.DOTALL)
            return found.group(1) if found else None
    return None


# Without the checkout (the tests copied out, as the installed wheel's test runs them) one skipped
# case says why.
@pytest.mark.parametrize("script", SCRIPTS or [None], ids=lambda path: path.stem if path else "none")
def test_tutorial_runs_and_prints_what_its_page_says(script, tmp_path, monkeypatch, capsys):
    if script is None:
        pytest.skip("the tutorials are in the checkout's docs/tutorials/, not beside a copy of the tests")
    monkeypatch.chdir(tmp_path)
    runpy.run_path(str(script), run_name="__main__")
    out = capsys.readouterr().out
    assert out, "a tutorial prints what it shows"
    expected = printed_on_its_page(script)
    if expected is not None:
        assert out == expected


def test_the_front_pages_python_example_runs(tmp_path, monkeypatch):
    readme = CHECKOUT / "README.md" if CHECKOUT else None
    if readme is None or not readme.is_file():
        pytest.skip("the README is in the checkout, not beside a copy of the tests")
    blocks = re.findall(r"```python\n(.*?)```", readme.read_text(encoding="utf-8"), re.DOTALL)
    assert blocks
    monkeypatch.chdir(tmp_path)
    for block in blocks:
        exec(compile(block, str(readme), "exec"), {})
