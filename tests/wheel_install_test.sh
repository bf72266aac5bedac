#!/usr/bin/env bash
# Builds the Python package as a user would (an sdist and a wheel from a copy of the checkout, with
# Debian's build tools and no isolation), installs the wheel into a fresh virtual environment that
# sees Debian's numpy and the rest, and runs the Python suite against it from a folder outside the
# checkout, with no PYTHONPATH: the installed package, not the build tree's, is what is tested.
#   wheel_install_test.sh SOURCE_DIR PROGRAM VERSION
set -eu
source_dir=$1
program=$2
version=$3

source "$(dirname "$0")/shell_checks.sh"
scratch_folder
unset PYTHONPATH
python=/usr/bin/python3

# A copy without build trees, so that the build neither reads nor writes the checkout's.
mkdir "$work/source"
tar -C "$source_dir" --exclude='./build*' --exclude=./out --exclude=./.git --exclude=./dist --exclude='*.egg-info' \
    --exclude=__pycache__ -c . | tar -C "$work/source" -x
# A few compilers at once: the rest of the suite runs beside this test.
TAVRENOX_BUILD_JOBS=${TAVRENOX_BUILD_JOBS:-4} "$python" -m build --no-isolation --outdir "$work/dist" \
  "$work/source" >"$work/build.log" 2>&1 || { tail -40 "$work/build.log"; exit 1; }
wheels=("$work"/dist/tavrenox-"$version"-*.whl)
[ -e "${wheels[0]}" ] || { echo "FAIL: no wheel of version $version in: $(ls "$work/dist")"; exit 1; }
[ -e "$work/dist/tavrenox-$version.tar.gz" ] || { echo "FAIL: no sdist of version $version"; exit 1; }

"$python" -m venv --system-site-packages "$work/venv"
# No index: everything the package needs is already there, from Debian.
"$work/venv/bin/pip" install -q --no-index "${wheels[0]}" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }

mkdir "$work/run"
cd "$work/run"
installed=$("$work/venv/bin/python" -c 'import tavrenox; print(tavrenox.__file__)')
case $installed in
  "$work/venv/"*) ;;
  *) echo "FAIL: tavrenox imported from $installed, not from the virtual environment"; exit 1 ;;
esac
line=$("$work/venv/bin/python" -m tavrenox --version)
[ "$line" = "tavrenox $version" ] || { echo "FAIL: --version printed '$line', expected 'tavrenox $version'"; exit 1; }

# The suite, copied out of the checkout; the tests that compare with the program use the build's.
cp "$source_dir"/tests/python/*.py "$work/run/"
TAVRENOX_PROGRAM=$program PYTHONDONTWRITEBYTECODE=1 "$work/venv/bin/python" -m pytest -q -p no:cacheprovider \
  "$work/run"
