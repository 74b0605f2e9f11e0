#!/usr/bin/env bash
# Runs libFuzzer targets side by side for a set time each.
#   fuzz.sh BUILD_DIR SECONDS TARGET...
# Each target starts from a copy of fuzz/corpus/<target> (the repository's corpus is never
# written to), logs to BUILD_DIR/fuzz-logs/<target>.log and leaves a crashing input in
# BUILD_DIR/artifacts/<target>/. Exits non-zero when any target fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$1
seconds=$2
shift 2

logs="$build_dir/fuzz-logs"
mkdir -p "$logs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

pids=()
for target in "$@"; do
  mkdir -p "$work/$target" "$build_dir/artifacts/$target"
  "$build_dir/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=25 \
    -rss_limit_mb=2048 -artifact_prefix="$build_dir/artifacts/$target/" \
    "$work/$target" "fuzz/corpus/$target" >"$logs/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
i=0
for target in "$@"; do
  if wait "${pids[$i]}"; then
    echo "fuzz: $target: $(grep -E '^#[0-9]+.*(DONE|cov:)' "$logs/$target.log" | tail -n 1)"
  else
    echo "fuzz: $target FAILED; its log ($logs/$target.log) ends:" >&2
    tail -n 40 "$logs/$target.log" >&2
    failed=1
  fi
  i=$((i + 1))
done
exit "$failed"
