#!/usr/bin/env bash
# make ct-check: the constant-time claims, checked with Valgrind's Memcheck. Each secret path of
# the cipher runs in tools/ct/ct_harness.cpp with its secret marked undefined; Memcheck reports
# every branch and every memory address that depends on it. The verdict:
#   - the software AES (key schedule, CBC), the portable SHA-256, the AES-NI key expansion and
#     CBC, and the whole blob path on both AES backends: no report at all;
#   - the padding check built without the declassification of its verdict: exactly one report,
#     the branch on that verdict in pkcs7.cpp; with it (as everywhere else): none;
#   - a table lookup indexed by the key and an early-exit padding loop, written to leak: must be
#     reported, or the method proves nothing here.
# Valgrind runs neither VAES nor the SHA extensions, so those two backends are not checked here.
#
# Usage: check.sh BUILD_ROOT
set -euo pipefail
build_root=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
out="$build_root/ct"
rm -rf "$out"
mkdir -p "$out"
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

# Two builds of the harness and the cipher: as shipped but with the declassification active
# (ZEMO_CT_CHECK), and without it, where the padding verdict stays secret.
for build in checked raw; do
  defines=()
  [ "$build" = raw ] || defines=(-DZEMO_CT_CHECK)
  "${CXX:-g++}" -std=c++20 -O2 -g -Wall -Wextra -Werror "${defines[@]}" -I"$root/src" \
    "$root/tools/ct/ct_harness.cpp" "$root"/src/cipher/*.cpp -o "$out/ct_harness_$build"
done

# The blobs, made by openssl under the SHA-256 of the harness's passphrase, zero IV: one that
# decrypts, and one without padding whose last byte decrypts to 0 (never valid padding).
key=$(printf '%s' "constant-time check passphrase" | sha256sum | cut -d' ' -f1)
zero_iv=00000000000000000000000000000000
head -c 200 /dev/urandom > "$out/plain"
openssl enc -aes-256-cbc -K "$key" -iv "$zero_iv" -in "$out/plain" -out "$out/blob"
{ head -c 79 /dev/urandom; printf '\0'; } > "$out/plain-bad"
openssl enc -aes-256-cbc -nopad -K "$key" -iv "$zero_iv" -in "$out/plain-bad" -out "$out/blob-bad"

failures=()
# run BUILD MODE EXPECT [ARGS...]: EXPECT is "none", "one-pkcs7" or "some".
run() {
  local build=$1 mode=$2 expect=$3
  shift 3
  local log="$out/$build-$mode.log" status=0
  valgrind --tool=memcheck --error-exitcode=0 --track-origins=yes --log-file="$log" \
    "$out/ct_harness_$build" "$mode" "$@" || status=$?
  local contexts
  contexts=$(sed -n 's/.*ERROR SUMMARY: [0-9]* errors from \([0-9]*\) contexts.*/\1/p' "$log" | tail -n 1)
  local verdict=ok
  if [ "$status" -ne 0 ] || [ -z "$contexts" ]; then
    verdict="harness failed (exit code $status)"
  else
    case $expect in
      none) [ "$contexts" -eq 0 ] || verdict="$contexts reports, expected none" ;;
      one-pkcs7)
        # The one report must be a branch, at the line of pkcs7.cpp that branches on `ok`.
        local line
        line=$(sed -n 's/.*pkcs7_pad_length(.*(pkcs7\.cpp:\([0-9]*\)).*/\1/p' "$log" | head -n 1)
        if [ "$contexts" -ne 1 ] || [ -z "$line" ] ||
          ! sed -n "${line}p" "$root/src/cipher/pkcs7.cpp" | grep -q 'if (ok == 0)' ||
          ! grep -q 'Conditional jump or move depends on uninitialised value' "$log"; then
          verdict="$contexts reports, expected only the branch on the verdict in pkcs7_pad_length"
        fi
        ;;
      some) [ "$contexts" -gt 0 ] || verdict="no report from a control written to leak" ;;
    esac
  fi
  printf 'ct: %-8s %-14s %-9s %s report(s): %s\n' "$build" "$mode" "$expect" "${contexts:-?}" "$verdict"
  if [ "$verdict" != ok ]; then
    grep -E '^==[0-9]+== (  |[A-Z])' "$log" | head -n 30 || true
    failures+=("$build $mode")
  fi
}

for mode in soft-key soft-cbc ni-key ni-cbc sha-portable pkcs7; do
  run checked "$mode" none
done
run checked blob-soft none "$out/blob" "$out/blob-bad"
run checked blob-ni none "$out/blob" "$out/blob-bad"
run raw pkcs7 one-pkcs7
run checked leaky-table some
run checked leaky-padding some

if [ "${#failures[@]}" -gt 0 ]; then
  echo "ct: FAILED (${failures[*]}; logs in $out)"
  exit 1
fi
echo "ct: PASSED (no branch or address depends on the key or the data in the software AES, the portable SHA-256, AES-NI and the blob path; the padding check branches on its verdict only; both leaky controls reported)"
