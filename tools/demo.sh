#!/usr/bin/env bash
# Installs the wheel in $1 into a demo venv, makes a blob of examples/message.txt under the
# build's passphrase, and decrypts it with zemo_core.
set -euo pipefail
wheel_dir=$1
root=$(cd "$(dirname "$0")/.." && pwd)
venv="$root/build/venv-demo"
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
fi
"$venv/bin/python" -m pip install --quiet cryptography
"$venv/bin/python" -m pip install --quiet --force-reinstall --no-deps "$wheel_dir"/zemo_core-*.whl

blob="$root/build/demo/message.blob"
mkdir -p "$(dirname "$blob")"
if [ -n "${BLOB_KEY_PASSPHRASE_FILE:-}" ]; then
  source_args=(--passphrase-file "$BLOB_KEY_PASSPHRASE_FILE")
else
  source_args=(--passphrase-env)
fi
echo "--- encrypting examples/message.txt (tools/make_blob.py)"
"$venv/bin/python" "$root/tools/make_blob.py" "${source_args[@]}" "$root/examples/message.txt" "$blob"
echo "--- decrypting with zemo_core.decrypt_blob"
(cd "$root/build/demo" && "$venv/bin/python" "$root/examples/demo.py" "$blob")
