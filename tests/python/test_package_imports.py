"""The package's names: every one in ``__all__`` and every submodule it names resolves after a
plain ``import tavrenox``, and the batch of the program's renders starts without the numpy-based
parts (each check in a fresh interpreter, whose modules are its own)."""

import subprocess
import sys

import pytest


def _run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout


def test_every_public_name_and_submodule_resolves():
    out = _run("import tavrenox, types\n"
               "missing = [n for n in tavrenox.__all__ if not hasattr(tavrenox, n)]\n"
               "modules = [tavrenox.analysis, tavrenox.room, tavrenox.room_scene, tavrenox.plotting,\n"
               "           tavrenox.diffuse_field]\n"
               "print(missing, all(isinstance(m, types.ModuleType) for m in modules),\n"
               "      set(tavrenox.__all__) <= set(dir(tavrenox)))\n")
    assert out.split() == ["[]", "True", "True"]


def test_an_unknown_name_is_an_attribute_error():
    with pytest.raises(subprocess.CalledProcessError) as failure:
        _run("import tavrenox; tavrenox.no_such_name")
    assert "AttributeError" in failure.value.stderr


@pytest.mark.parametrize("code", [
    "import tavrenox",
    "import tavrenox.batch",
    "from tavrenox import cli; cli.build_parser(('batch',))",
])
def test_the_batch_path_imports_no_numpy(code):
    assert _run(code + "\nimport sys; print('numpy' in sys.modules)").strip() == "False"
