#!/usr/bin/env bash
# Installs the wheel in $1 into a demo venv (from $PYTHON, default python3), makes a blob of
# examples/message.txt under the build's passphrase, and decrypts it with zemo_core.
set -euo pipefail
wheel_dir=$1
root=$(cd "$(dirname "$0")/.." && pwd)
python=$("$root/tools/venv.sh" demo "${PYTHON:-python3}" -p cryptography -w "$wheel_dir")

blob="$root/build/demo/message.blob"
mkdir -p "$(dirname "$blob")"
if [ -n "${BLOB_KEY_PASSPHRASE_FILE:-}" ]; then
  source_args=(--passphrase-file "$BLOB_KEY_PASSPHRASE_FILE")
else
  source_args=(--passphrase-env)
fi
echo "--- encrypting examples/message.txt (tools/make_blob.py)"
"$python" "$root/tools/make_blob.py" "${source_args[@]}" "$root/examples/message.txt" "$blob"
echo "--- decrypting with zemo_core.decrypt_blob"
(cd "$root/build/demo" && "$python" "$root/examples/demo.py" "$blob")
