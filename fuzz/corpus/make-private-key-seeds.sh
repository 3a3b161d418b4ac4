#!/bin/sh
# Makes the seed corpus of the private key fuzz target with OpenSSH's
# ssh-keygen: small keys of every accepted container, encrypted ones with
# the passphrase "fuzzpass" and one bcrypt round (so replays stay fast), and a
# few files that are not private keys.
set -eu
out="$(dirname "$0")/private_key"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"

gen() { # name, ssh-keygen arguments...
  name="$1"
  shift
  ssh-keygen -q -C seed "$@" -f "$tmp/$name"
  cp "$tmp/$name" "$out/$name"
}

gen openssh-ed25519 -t ed25519 -N ''
gen openssh-ed25519-encrypted -t ed25519 -N fuzzpass -a 1
gen openssh-ecdsa -t ecdsa -b 256 -N ''
gen openssh-rsa -t rsa -b 1024 -N ''
gen pem-rsa -t rsa -b 1024 -m PEM -N ''
gen pem-rsa-encrypted -t rsa -b 1024 -m PEM -N fuzzpass
gen pem-ec -t ecdsa -b 256 -m PEM -N ''
gen pkcs8-rsa -t rsa -b 1024 -m PKCS8 -N ''
gen pkcs8-ec -t ecdsa -b 384 -m PKCS8 -N ''
cp "$tmp/openssh-ed25519.pub" "$out/public-key"
printf 'PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: seed\n' >"$out/putty"
printf -- '-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEA\n-----END OPENSSH PRIVATE KEY-----\n' >"$out/truncated"
