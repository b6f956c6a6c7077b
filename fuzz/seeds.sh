#!/bin/bash
# seeds.sh DIR: seed inputs for the fuzzers, one folder each under DIR, at
# each parser's size limit and just past it (so that the limit itself is
# fuzzed, not only what lies well within it), and at the card-image
# reader's nesting limit and just past it. Written afresh on each run:
# a megabyte of seed is not worth keeping in the repository.
set -euo pipefail
dir=$1
here=$(cd "$(dirname "$0")" && pwd)

card=$dir/fuzz_card_image
mkdir -p "$card"
cp "$here/../examples/sample-card.json" "$card/sample.json"
# A valid image padded with spaces to exactly 1 MiB, and one byte more.
image='{"format": 1, "tracks": [null, {"text": ";1234?"}]}'
pad() { # pad SIZE: the image, then spaces to SIZE bytes
    printf '%s' "$image"
    head -c $(($1 - ${#image})) /dev/zero | tr '\0' ' '
}
pad 1048576 >"$card/at-size-limit.json"
pad 1048577 >"$card/past-size-limit.json"
# 64 levels (the object and 63 arrays, "tracks" the first) and 65.
nested() {
    printf '{"format": 1, "tracks": '
    head -c "$1" /dev/zero | tr '\0' '['
    head -c "$1" /dev/zero | tr '\0' ']'
    printf '}'
}
nested 63 >"$card/at-depth-limit.json"
nested 64 >"$card/past-depth-limit.json"

# Format detection takes the first 255 raw bytes (byte 0 even: raw bits).
detect=$dir/fuzz_format_detect
mkdir -p "$detect"
{ printf '\0'; head -c 255 /dev/urandom; } >"$detect/at-size-limit"
{ printf '\0'; head -c 256 /dev/urandom; } >"$detect/past-size-limit"

# The codec decodes at most 256 raw bytes (after its 4 bytes of choices).
codec=$dir/fuzz_codec
mkdir -p "$codec"
{ printf '\0\1\13\17'; head -c 256 /dev/urandom; } >"$codec/at-size-limit"
{ printf '\0\1\13\17'; head -c 257 /dev/urandom; } >"$codec/past-size-limit"
