#!/usr/bin/env bash
# The one maker of the project's virtualenvs. Every check that needs an interpreter with
# packages or with the built wheel gets it from here, so how a venv is made, refreshed and fed
# the wheel is written once. A small script rather than a session runner (nox): the entry
# points stay the make targets the README names, the interpreters are the ones tools/pythons.sh
# finds under pyenv, and nothing has to be installed before the first check can run.
#
# Usage: venv.sh NAME PYTHON [-r REQUIREMENTS_FILE | -p PACKAGE | -o OPTIONAL_PACKAGE | -w WHEEL]...
#   NAME      the venv is build/venv-NAME (made once, pip upgraded then; reused after)
#   PYTHON    the interpreter it is made from (a path or a command name)
#   -r FILE   pip requirements to install (or bring up to date)
#   -p PACKAGE  one package to install (a pip requirement)
#   -o OPTIONAL_PACKAGE  one that only adds something (a plot): a failed install is reported,
#             not fatal
#   -w WHEEL  a wheel file, or a folder holding one cp38-abi3 wheel, reinstalled without its
#             dependencies every time, so the venv always holds the wheel just built
# Prints the venv's interpreter path as its only line on stdout; pip's output goes to stderr.
set -euo pipefail
[ "$#" -ge 2 ] || { echo "usage: $0 NAME PYTHON [-r FILE | -p PKG | -o PKG | -w WHEEL]..." >&2; exit 2; }
name=$1
python=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
venv="$root/build/venv-$name"

if [ ! -x "$venv/bin/python" ]; then
  mkdir -p "$root/build"
  "$python" -m venv "$venv" >&2
  "$venv/bin/python" -m pip install --quiet --upgrade pip >&2
fi
pip=("$venv/bin/python" -m pip install --quiet --disable-pip-version-check)
while [ "$#" -gt 0 ]; do
  [ "$#" -ge 2 ] || { echo "$0: $1 needs a value" >&2; exit 2; }
  case "$1" in
    -r) "${pip[@]}" -r "$2" >&2 ;;
    -p) "${pip[@]}" "$2" >&2 ;;
    -o) "${pip[@]}" "$2" >&2 || echo "$2 could not be installed into $venv (optional)" >&2 ;;
    -w)
      wheel=$2
      if [ -d "$wheel" ]; then
        wheels=("$wheel"/zemo_core-*-cp38-abi3-*.whl)
        [ "${#wheels[@]}" -eq 1 ] && [ -f "${wheels[0]}" ] \
          || { echo "$0: not exactly one cp38-abi3 wheel in $wheel" >&2; exit 1; }
        wheel=${wheels[0]}
      fi
      "${pip[@]}" --force-reinstall --no-deps "$wheel" >&2
      ;;
    *) echo "$0: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
echo "$venv/bin/python"
