#!/usr/bin/env bash
# Writes seed inputs for the AI stream's fuzz target into DIR: short streams from the AI sender
# (small frames, objects over the edges, stills), each behind the target's mode byte: 0 (as
# sent) and 3 (CRCs made right after the frame size is shrunk, so boxes cross the edges).
set -euo pipefail
dir=$1
sender=$2
mkdir -p "$dir"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$sender" --write "$tmp/edges" --size 96x64 --fps 10 --seconds 2 --objects 6 --edge-objects 3 \
  --bg-every 7 --still-every 9 >/dev/null
"$sender" --write "$tmp/plain" --size 128x96 --fps 10 --seconds 1 --objects 2 >/dev/null
for s in edges plain; do
  { printf '\x00'; cat "$tmp/$s"; } >"$dir/$s.0"
  { printf '\x03'; cat "$tmp/$s"; } >"$dir/$s.3"
done
