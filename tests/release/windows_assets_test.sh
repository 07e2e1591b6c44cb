#!/usr/bin/env bash
# scripts/windows-assets on the Windows program this build made (its path is the one
# argument): signed with a code signing certificate made here, checked with osslsigncode,
# the same bytes from a second run, the unsigned bytes back once the signature is removed,
# the zip's contents, the Scoop manifest, and the signed program run under wine.
set -euo pipefail
program="$1"
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...: the command must succeed
  local what="$1"
  shift
  if ! "$@"; then
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

# A code signing certificate of its own, and its PKCS #12 file with a password.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -days 30 -subj "/CN=portwick test signer" -addext "extendedKeyUsage=codeSigning" \
  -addext "keyUsage=digitalSignature" 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/cert.p12" \
  -passout pass:p4ss-w0rd
export PORTWICK_WINDOWS_CERT_PASSWORD=p4ss-w0rd SOURCE_DATE_EPOCH=1767225600

assets() {  # assets OUT: the assets of version 1.2.3, signed
  "$root/scripts/windows-assets" --program "$program" --version 1.2.3 \
    --base-url https://downloads.example.com/1.2.3/ --out "$1" --cert "$work/cert.p12"
}
assets "$work/a" >"$work/a.log" 2>&1 || { cat "$work/a.log" >&2; exit 1; }
exe="$work/a/portwick-windows-amd64.exe"

# Authenticode, SHA-256, from the test's certificate.
verified="$(osslsigncode verify -CAfile "$work/cert.pem" -in "$exe" 2>&1)" || true
check "osslsigncode verify: $verified" grep -q "Signature verification: ok" <<<"$verified"
check "the signature is SHA-256" grep -qi "Message digest algorithm *: SHA256" <<<"$verified"
check "the signer is the test's certificate" grep -q "portwick test signer" <<<"$verified"
osslsigncode remove-signature -in "$exe" -out "$work/unsigned.exe" >/dev/null
check "without its signature the program is the one built" python3 - "$work/unsigned.exe" \
  "$program" <<'PY'
import struct, sys
# But for the header's checksum and the zeros that align the signature to 8 bytes, which
# signing sets and removing leaves.
unsigned, built = (bytearray(open(p, "rb").read()) for p in sys.argv[1:])
checksum = struct.unpack_from("<I", built, 0x3C)[0] + 24 + 64
for b in (unsigned, built):
    b[checksum:checksum + 4] = bytes(4)
rest = unsigned[len(built):]
sys.exit(0 if unsigned[:len(built)] == built and len(rest) < 8 and not any(rest) else 1)
PY

# The same inputs give the same bytes.
assets "$work/b" >/dev/null 2>&1
for name in portwick-windows-amd64.exe portwick-windows-amd64.zip portwick.json; do
  check "$name is the same in a second run" cmp -s "$work/a/$name" "$work/b/$name"
done

# The zip: the signed program, README.txt and tunnels.toml with Windows line ends.
zip="$work/a/portwick-windows-amd64.zip"
check "unzip -t" unzip -tqq "$zip"
listed="$(unzip -Z1 "$zip")"
check "the zip holds portwick.exe, README.txt, tunnels.toml: $listed" \
  test "$listed" = $'portwick.exe\nREADME.txt\ntunnels.toml'
unzip -q "$zip" -d "$work/unzipped"
check "the zip's portwick.exe is the signed program" cmp -s "$work/unzipped/portwick.exe" "$exe"
for name in README.txt tunnels.toml; do
  check "$name has CR LF line ends" \
    test "$(grep -c $'\r$' "$work/unzipped/$name")" = "$(wc -l <"$work/unzipped/$name")"
  check "$name is the packaged one" \
    cmp -s <(tr -d '\r' <"$work/unzipped/$name") "$root/packaging/windows/$name"
done
for words in "portwick http 3000" "portwick login --service --token" "portwick service install" \
  "%ProgramData%\\portwick\\logs\\" "A copy run as a service never does"; do
  check "README.txt says \"$words\"" grep -qF "$words" "$work/unzipped/README.txt"
done

# The Scoop manifest.
digest="$(sha256sum "$zip" | cut -d' ' -f1)"
check "portwick.json: version, url, hash, bin" python3 - "$work/a/portwick.json" "$digest" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
want = {"version": "1.2.3",
        "url": "https://downloads.example.com/1.2.3/portwick-windows-amd64.zip",
        "hash": sys.argv[2], "bin": "portwick.exe"}
wrong = {k: m.get(k) for k, v in want.items() if m.get(k) != v}
if wrong:
    print("portwick.json differs:", wrong, file=sys.stderr)
    sys.exit(1)
PY

# Signed, it still runs.
ran="$(wine "$exe" version 2>/dev/null | head -n1 | tr -d '\r')" || true
check "the signed program runs under wine: $ran" test "${ran%% *}" = "portwick"

# A wrong password leaves nothing behind and says why, without the password.
wrong="$(PORTWICK_WINDOWS_CERT_PASSWORD=not-it assets "$work/c" 2>&1)" && {
  echo "FAILED: a wrong password was accepted" >&2
  failures=$((failures + 1))
}
check "a wrong password is named: $wrong" grep -q "signing with .*cert.p12 failed" <<<"$wrong"
check "the password is never shown" test "$(grep -c "not-it" <<<"$wrong")" = 0
check "no program is left after a failed signing" test ! -e "$work/c/portwick-windows-amd64.exe"

if [ "$failures" -gt 0 ]; then
  echo "windows_assets_test: $failures failed" >&2
  exit 1
fi
echo "windows_assets_test: passed"
