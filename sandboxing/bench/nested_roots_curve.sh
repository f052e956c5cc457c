#!/usr/bin/env bash
# Time and peak resident memory of the launcher in print mode for a
# workspace-write policy whose writable roots are nested directories
# (/D/a, /D/a/a, ...), each holding a .git directory: every root then excludes
# the .git of each root below it, so the profile grows with n * (n + 1) / 2
# exclusions. One launcher process per size, its output thrown away; a run that
# passes the time cap is stopped and shown as such. A benchmark, not a test.
#
#   sandboxing/bench/nested_roots_curve.sh [BUILD_DIR] [CAP_SECONDS] [SIZE...]
#
# Defaults: build, 60 s, sizes 50 100 150 200 300 400. Needs python3.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cap=${2:-60}
shift $(($# < 2 ? $# : 2))
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(50 100 150 200 300 400)
launcher=$(realpath "$build/qv-sandbox-exec/qv-sandbox-exec")
[[ -x $launcher ]] || { echo "build qv-sandbox-exec in $build first" >&2; exit 2; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

python3 - "$launcher" "$scratch" "$cap" "${sizes[@]}" <<'PY'
import json, os, signal, subprocess, sys, time

launcher, scratch, cap = sys.argv[1], sys.argv[2], float(sys.argv[3])
sizes = [int(n) for n in sys.argv[4:]]
workspace = os.path.join(scratch, "ws")
os.makedirs(workspace)

print(f"{'roots':>6} {'time s':>9} {'peak RSS MiB':>13} {'output MiB':>11}  status")
for n in sizes:
    roots, directory = [], os.path.join(scratch, f"n{n}")
    for _ in range(n):
        directory = os.path.join(directory, "a")
        roots.append(directory)
    for root in roots:
        os.makedirs(os.path.join(root, ".git"))
    policy = os.path.join(scratch, f"n{n}.json")
    with open(policy, "w") as f:
        json.dump({"type": "workspace-write", "writable_roots": roots,
                   "exclude_slash_tmp": True, "exclude_tmpdir_env_var": True}, f)

    argv = [launcher, "--workspace-root", workspace, "--sandbox-policy-file", policy, "--print-profile", "--", "true"]
    with open(os.path.join(scratch, "out"), "wb") as out:
        start = time.monotonic()
        child = subprocess.Popen(argv, stdout=out)
        status, usage, stopped = None, None, False
        while status is None:
            pid, raw, rusage = os.wait4(child.pid, os.WNOHANG)
            if pid:
                status, usage = raw, rusage
            elif time.monotonic() - start >= cap:
                child.send_signal(signal.SIGKILL)
                _, status, usage = os.wait4(child.pid, 0)
                stopped = True
            else:
                time.sleep(0.01)
        elapsed = time.monotonic() - start
        size = os.fstat(out.fileno()).st_size
    code = os.waitstatus_to_exitcode(status)
    state = f"stopped at {cap:.0f} s" if stopped else f"exit {code}"
    print(f"{n:>6} {elapsed:>9.2f} {usage.ru_maxrss / 1024:>13.1f} {size / 2**20:>11.1f}  {state}", flush=True)
PY
