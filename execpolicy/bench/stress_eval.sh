#!/usr/bin/env bash
# Times execpolicy-eval on the stress policies: wall time, peak resident
# memory and how it ended (its JSON error, or the signal that stopped it).
#   execpolicy/bench/stress_eval.sh EXECPOLICY_EVAL [TIMEOUT_SECONDS]
set -euo pipefail
tool=$1
limit=${2:-60}
# A runaway evaluation ends in bad_alloc at 4 GiB instead of pressing on the machine.
ulimit -v $((4 << 20))
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 "$(dirname "$0")/stress_policies.py" "$dir"
printf '%-22s %9s %12s  %s\n' input seconds peak_kib outcome
for file in "$dir"/*.star; do
  name=$(basename "$file" .star)
  status=0
  timeout "$limit" /usr/bin/time -v -o "$dir/time" "$tool" "$file" >"$dir/out" 2>&1 || status=$?
  if [[ $status == 124 ]]; then
    printf '%-22s %9s %12s  %s\n' "$name" ">$limit" - "timed out"
    continue
  fi
  seconds=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$dir/time")
  peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$dir/time")
  outcome=$(head -c 150 "$dir/out" | tr '\n' ' ')
  signal=$(awk '/Command terminated by signal/ {print "signal " $NF}' "$dir/time")
  printf '%-22s %9s %12s  %s\n' "$name" "$seconds" "$peak" "${signal:-exit $status} ${outcome//$dir\//}"
done
