#!/usr/bin/env bash
# Runs every libFuzzer program of a fuzz build for a bounded time each,
# starting from (and adding to a scratch copy of) its seed folder.
set -euo pipefail
build=$1
seconds=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for bin in "$build"/tests/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin" _fuzz)
  work=$(mktemp -d)
  cp -r "$here/corpus/$name/." "$work/" 2>/dev/null || true
  # Fixture folders whose captured inputs are seeds too (fixture_seeds.txt).
  while read -r target folder; do
    [ "$target" = "$name" ] && cp "$here/../../$folder"/*.bin "$work/"
  done < <(grep -v '^#' "$here/fixture_seeds.txt")
  echo "== fuzzing $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -max_len=16384 -timeout=10 "$work" 2>"$work.log"; then
    tail -40 "$work.log"; status=1
  else
    tail -2 "$work.log"
  fi
  rm -rf "$work" "$work.log"
done
exit $status
