"""Sphinx configuration of the tavrenox manual (built by scripts/docs into build/docs/html).

The Python API comes from the docstrings of the package on the path (scripts/docs puts the build
tree's first), the C++ API from the public headers' comments through Doxygen's XML and breathe.
"""

import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

project = "tavrenox"
author = "the tavrenox developers"
copyright = "2026, " + author
with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as _cmake:
    release = re.search(r"project\(\s*tavrenox\s+VERSION\s+([0-9.]+)", _cmake.read()).group(1)
version = release

extensions = ["sphinx.ext.autodoc", "numpydoc", "breathe", "myst_parser"]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
myst_heading_anchors = 3
# The toctree of each class's members is not wanted: autodoc lists them.
numpydoc_show_class_members = False
numpydoc_xref_param_type = False
autodoc_member_order = "bysource"
autodoc_default_options = {"members": True, "undoc-members": False}

breathe_projects = {"tavrenox": os.environ.get("TAVRENOX_DOXYGEN_XML", os.path.join(ROOT, "build/docs/doxygen/xml"))}
breathe_default_project = "tavrenox"
breathe_domain_by_extension = {"hpp": "cpp"}
primary_domain = "py"

exclude_patterns = ["_build", "tutorials/*.py"]
html_theme = "alabaster"
html_static_path = []
html_title = f"tavrenox {release}"
