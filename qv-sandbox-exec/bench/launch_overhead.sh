#!/usr/bin/env bash
# Per-launch overhead of qv-sandbox-exec over running the sandbox-exec stand-in
# directly with the very arguments the launcher builds. Both run /bin/true in a
# private mount namespace in which /usr/bin/sandbox-exec is the stand-in (the
# real /usr/bin is not written). Prints both medians and their difference, and
# exits 1 when the median overhead is 6 ms or more. A benchmark, not a test.
# The launcher is one more process on the way to the command, so on machines
# where creating a process costs several milliseconds that alone decides the
# figure; the line "overhead past one exec" shows the launcher's own share
# (plan building, its C++ runtime, its spawn and the 5 ms poll). Print mode is
# also timed against /bin/true in paired runs: the launcher's start-up and plan
# building alone, whose target is 1 ms.
#
#   qv-sandbox-exec/bench/launch_overhead.sh [BUILD_DIR] [RUNS]
#
# Needs root (for the namespace), a built launcher and stand-in, and python3.
set -euo pipefail

if [[ ${1:-} == --inside ]]; then
  shift
  launcher=$1 standin=$2 runs=$3
  layer=$(mktemp -d)
  workspace=$(mktemp -d)
  trap 'rm -rf "$layer" "$workspace"' EXIT
  ln -s "$standin" "$layer/sandbox-exec"
  mount -t overlay overlay -o "lowerdir=$layer:/usr/bin" /usr/bin
  exec python3 - "$launcher" "$workspace" "$runs" <<'PY'
import os, statistics, subprocess, sys, time

launcher, workspace, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
command = ["/bin/true"]
launch = [launcher, "--workspace-root", workspace, "--"] + command

# The exact argument list from print mode: the profile is printed once on its
# own and once inside the argument block, where every other element takes one line.
printed = subprocess.run([launcher, "--workspace-root", workspace, "--print-profile", "--"] + command,
                         check=True, capture_output=True).stdout.decode()
profile = printed.split("QV_SANDBOX_EXEC_PROFILE_BEGIN\n", 1)[1].rsplit("\nQV_SANDBOX_EXEC_PROFILE_END\n", 1)[0]
block = printed.split("QV_SANDBOX_EXEC_ARGV_BEGIN\n", 1)[1].rsplit("QV_SANDBOX_EXEC_ARGV_END\n", 1)[0]
head = "-p\n" + profile + "\n"
assert block.startswith(head), "unexpected print-mode output"
rest = block[len(head):].splitlines()
direct = ["/usr/bin/sandbox-exec", "-p", profile] + rest
assert rest[-len(command):] == command

def once(argv, stdout=None):
    start = time.perf_counter_ns()
    result = subprocess.run(argv, cwd=workspace, stdout=stdout)
    elapsed = time.perf_counter_ns() - start
    if result.returncode != 0:
        sys.exit(f"{argv[0]} ended with {result.returncode}")
    return elapsed / 1e6

# A trampoline that only execs the stand-in: what one more process costs on
# this machine, which the launcher pays however little it does.
trampoline = ["/usr/bin/env"] + direct

# Print mode against a process that does nothing: the launcher's own start-up
# and plan building, with no child at all.
print_mode = [launcher, "--workspace-root", workspace, "--print-profile", "--"] + command
true = ["/bin/true"]

for _ in range(10):  # warm the page cache and the dynamic loader
    once(direct); once(trampoline); once(launch)
    once(print_mode, subprocess.DEVNULL); once(true)
direct_ms, trampoline_ms, launch_ms, print_ms, true_ms = [], [], [], [], []
for _ in range(runs):  # interleaved, so drift hits all alike
    direct_ms.append(once(direct))
    trampoline_ms.append(once(trampoline))
    launch_ms.append(once(launch))
    print_ms.append(once(print_mode, subprocess.DEVNULL))
    true_ms.append(once(true))

d = statistics.median(direct_ms)
t = statistics.median(trampoline_ms)
l = statistics.median(launch_ms)
overhead = statistics.median(a - b for a, b in zip(launch_ms, direct_ms))
net = statistics.median(a - b for a, b in zip(launch_ms, trampoline_ms))
print(f"runs: {runs}")
print(f"stand-in directly:        median {d:.3f} ms")
print(f"through a bare exec:      median {t:.3f} ms (one more process: {t - d:.3f} ms)")
print(f"through the launcher:     median {l:.3f} ms")
print(f"median overhead:          {overhead:.3f} ms (limit 6 ms)")
print(f"overhead past one exec:   {net:.3f} ms (plan building and supervision)")
print(f"/bin/true:                median {statistics.median(true_ms):.3f} ms")
print(f"print mode:               median {statistics.median(print_ms):.3f} ms")
print_overhead = statistics.median(a - b for a, b in zip(print_ms, true_ms))
print(f"print mode over /bin/true: {print_overhead:.3f} ms (paired; target 1 ms)")
sys.exit(0 if overhead < 6.0 else 1)
PY
fi

cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-200}
launcher=$(realpath "$build/qv-sandbox-exec/qv-sandbox-exec")
standin=$(realpath "$build/platform/sandbox-exec/sandbox-exec")
[[ -x $launcher && -x $standin ]] || { echo "build qv-sandbox-exec and qv_sandbox_exec_standin in $build first" >&2; exit 2; }
exec unshare --mount --propagation private bash "$(realpath "$0")" --inside "$launcher" "$standin" "$runs"
