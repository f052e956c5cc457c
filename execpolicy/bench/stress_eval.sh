#!/usr/bin/env bash
# Times execpolicy-eval on the stress policies: wall time, processor time
# (user and system; on a busy machine the steadier figure), peak resident
# memory, the size of what it wrote and how it ended (its JSON error, or the
# signal that stopped it).
#   execpolicy/bench/stress_eval.sh EXECPOLICY_EVAL [TIMEOUT_SECONDS]
# Run it under `taskset -c N` to keep every case on one core.
set -euo pipefail
tool=$1
limit=${2:-60}
# A runaway evaluation ends in bad_alloc at 4 GiB instead of pressing on the machine.
ulimit -v $((4 << 20))
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 "$(dirname "$0")/stress_policies.py" "$dir/policies"
printf '%-34s %9s %7s %10s %11s  %s\n' input seconds cpu_s peak_kib out_bytes outcome
while IFS= read -r file; do
  name=$(basename "$file" .star)
  status=0
  timeout "$limit" /usr/bin/time -v -o "$dir/time" "$tool" "$file" >"$dir/out" 2>&1 || status=$?
  if [[ $status == 124 ]]; then
    printf '%-34s %9s %7s %10s %11s  %s\n' "$name" ">$limit" - - - "timed out"
    continue
  fi
  seconds=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$dir/time")
  cpu=$(awk -F': ' '/User time/ {u = $2} /System time/ {s = $2} END {printf "%.2f", u + s}' "$dir/time")
  peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$dir/time")
  bytes=$(stat -c %s "$dir/out")
  outcome=$(head -c 150 "$dir/out" | tr '\n' ' ')
  signal=$(awk '/Command terminated by signal/ {print "signal " $NF}' "$dir/time")
  printf '%-34s %9s %7s %10s %11s  %s\n' "$name" "$seconds" "$cpu" "$peak" "$bytes" "${signal:-exit $status} ${outcome//$dir\//}"
done < <(find "$dir/policies" -name '*.star' | sort)
