#!/usr/bin/env bash
# Prints the interpreters to test on, one path per line: the newest installed CPython of each
# minor version from 3.8 to 3.13 under pyenv, or plain python3 where there is no pyenv.
set -euo pipefail
if command -v pyenv >/dev/null 2>&1; then
  root=$(pyenv root)
  for minor in 8 9 10 11 12 13; do
    best=$(ls -d "$root"/versions/3."$minor".* 2>/dev/null | grep -E '/3\.[0-9]+\.[0-9]+$' | sort -V | tail -n 1 || true)
    if [ -n "$best" ] && [ -x "$best/bin/python3" ]; then
      echo "$best/bin/python3"
    fi
  done
else
  command -v python3
fi
