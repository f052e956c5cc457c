#!/usr/bin/env python3
"""Writes policy texts that stress the Starlark layer under the builtins.

  execpolicy/bench/stress_policies.py DIR

Each file is at most 1 MiB. execpolicy/bench/stress_eval.sh runs
execpolicy-eval on each under /usr/bin/time and prints time and peak memory.
"""

import os
import sys


def deep_chain():
    # A list 180,000 levels deep, built 60 levels per statement.
    line = "x=" + "[" * 60 + "x" + "]" * 60 + "\n"
    return "x=[]\n" + line * 3000


def shared_tuples(levels):
    # Every level refers to the one below twice: a few lines, a tree of 2**levels leaves.
    return "t=()\n" + "t=(t,t)\n" * levels + "d={t:1}\n"


def wide_dict():
    # One literal with 125,000 distinct int keys.
    return "d={" + "".join(f"{k}:0," for k in range(125000)) + "}\n"


def many_variables():
    return "".join(f"v{i:05}=1\n" for i in range(40000)) + "w=v00000\n"


def repeated_calls(calls):
    # A 200-element list of 200-element alternatives, passed to every call.
    return ("a=[" + "'x'," * 200 + "]\n" + "p=[" + "a," * 200 + "]\n" + "prefix_rule(p)\n" * calls)


def long_justification():
    # One rule per alternative, each with its own copy of a long justification.
    return ("j='" + "x" * 500000 + "'\n" + "a=[" + "'x'," * 100000 + "]\n"
            + "prefix_rule([a], justification=j)\n")


def names(count):
    return "[" + ",".join(f"'{i}'" for i in range(count)) + "]"


def shared_rest(count):
    # One rule per alternative of the first token, all sharing the second.
    return f"a={names(count)}\nprefix_rule([a,a])\n"


def many_alternatives(count):
    return f"a={names(count)}\nprefix_rule([a])\n"


def many_executables(count):
    # Distinct three-character names: one map entry per call.
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"

    def name(i):
        return alphabet[i // 3844] + alphabet[i // 62 % 62] + alphabet[i % 62]

    return "h=host_executable\n" + "".join(f"h('{name(i)}',[])\n" for i in range(count))


def repeated_alternatives(calls, count):
    return f"l={names(count)}\n" + "prefix_rule(pattern=[l])\n" * calls


CASES = {
    "deep_chain": deep_chain(),
    "shared_tuples_28": shared_tuples(28),
    "shared_tuples_40": shared_tuples(40),
    "dict_125000_keys": wide_dict(),
    "variables_40000": many_variables(),
    "calls_1000_list_200": repeated_calls(1000),
    "calls_60000_list_200": repeated_calls(60000),
    "long_justification": long_justification(),
    "rest_2500_shared": shared_rest(2500),
    "alternatives_100000": many_alternatives(100000),
    "executables_85000": many_executables(85000),
    "calls_1000_alternatives_200": repeated_alternatives(1000, 200),
}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, text in CASES.items():
        assert len(text) <= 1 << 20, (name, len(text))
        with open(os.path.join(out, name + ".star"), "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
