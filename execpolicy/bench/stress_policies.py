#!/usr/bin/env python3
"""Writes policy texts that stress the Starlark layer under the builtins.

  execpolicy/bench/stress_policies.py DIR

Each file is at most 1 MiB. execpolicy/bench/stress_eval.sh runs
execpolicy-eval on each under /usr/bin/time and prints time and peak memory.
The cases of LONG_PATHS are written a second time at an absolute path of the
given length, in directories under DIR/long_path.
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


# The integer mix and the tuple hash that the evaluator once used, which a file
# could invert, and the bucket counts of the key index that a dict literal of
# 46,000 and 40,000 keys had with them. The evaluator keys its hashes at random
# per process, so these keys are as good as any others to it.
MASK = (1 << 64) - 1
MIX_1, MIX_2 = 0xbf58476d1ce4e5b9, 0x94d049bb133111eb


def mix(x):
    x ^= x >> 30
    x = x * MIX_1 & MASK
    x ^= x >> 27
    x = x * MIX_2 & MASK
    return x ^ (x >> 31)


def unmix(h):
    def unshift(y, s):
        x = y
        for _ in range(64 // s + 1):
            x = y ^ (x >> s)
        return x

    x = unshift(h, 31) * pow(MIX_2, -1, 1 << 64) & MASK
    x = unshift(x, 27) * pow(MIX_1, -1, 1 << 64) & MASK
    return unshift(x, 30)


def old_int_preimage(h):
    return unmix(h) ^ 0x696E74


def old_one_tuple_preimage(h):
    # The hash of (x,) was mix(mix(1 ^ TAG) ^ hash(x)) + STEP.
    first = mix(1 ^ 0x7475706C65)
    return old_int_preimage(unmix((h - 0x9E3779B97F4A7C15) & MASK) ^ first)


def colliding_keys(count, buckets, preimage, literal):
    # Keys whose old hashes are multiples of `buckets`: one bucket for all.
    keys = []
    k = 1
    while len(keys) < count:
        x = preimage(k * buckets)
        if x < 1 << 63:  # a literal int is signed
            keys.append(literal(x))
        k += 1
    return "d={" + "".join(f"{key}:0," for key in keys) + "}\n"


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


def executable_paths(count):
    # Distinct paths of one name, three characters of directory each.
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"

    def path(i):
        return "/" + alphabet[i // 3844] + alphabet[i // 62 % 62] + alphabet[i % 62] + "/git"

    return "[" + ",".join(f"'{path(i)}'" for i in range(count)) + "]"


def one_executable_many_paths(count):
    return f"host_executable('git', {executable_paths(count)})\n"


def shared_executable_paths(calls, count):
    # One list of paths passed to every call.
    return f"l={executable_paths(count)}\n" + "host_executable('git', l)\n" * calls


def shared_examples(calls, words):
    # One long example text, passed as match and not_match to every call.
    text = " ".join(["a"] * words)
    return f"M=['{text}']\np=prefix_rule\n" + "p([''],match=M,not_match=M)\n" * calls


def rules_from_shared_list(calls, count=10300):
    # Close to the most rules that the budget allows: every call makes one
    # rule per alternative of the one list it is given.
    return "A=[" + '"",' * count + "]\n" + "prefix_rule([A])\n" * calls


def fill(head, line):
    # `head`, then as many copies of `line` as keep the text within 1 MiB.
    return head + line * (((1 << 20) - len(head)) // len(line))


def rules_then_calls():
    # The most memory within the budget found: rules from a shared list, then
    # as many one-rule calls as the budget leaves room for, which fill the
    # text (each call's syntax tree and validation record outweigh the rules
    # its budget would have made).
    return fill(rules_from_shared_list(40) + "p=prefix_rule\nx=['']\n", "p(x)\n")


def rules_then_unrun_calls():
    # The most memory found: the rules of rules_from_shared_list(100), then
    # calls that are parsed but never run (the first fails: x is not
    # defined). 65 arguments each: their list is grown to room for 128.
    return fill(rules_from_shared_list(100), "x(" + "x," * 65 + ")\n")


def short_names(count):
    # Distinct names of one to three characters, the shortest first.
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    names = []
    for length in (1, 2, 3):
        for i in range(len(alphabet) ** length):
            if len(names) == count:
                return names
            name = ""
            for _ in range(length):
                name = alphabet[i % len(alphabet)] + name
                i //= len(alphabet)
            names.append(name)
    return names


def program_rules_then_unrun_calls(programs=8060, calls=129):
    # Many programs given a rule each by every call, as many calls as keep
    # the rules within the budget, then calls that are parsed but never run.
    # A program's list of rules that grew one at a time by doubling would
    # have room for 256 of its 129.
    names = ",".join(f'"{name}"' for name in short_names(programs))
    return fill(f"A=[{names}]\n" + "prefix_rule([A])\n" * calls, "x(" + "x," * 65 + ")\n")


def most_calls():
    # As many calls as 1 MiB holds, each making one rule.
    head = "p=prefix_rule\nx=['']\n"
    line = "p(x)\n"
    return head + line * (((1 << 20) - len(head)) // len(line))


CASES = {
    "deep_chain": deep_chain(),
    "shared_tuples_28": shared_tuples(28),
    "shared_tuples_40": shared_tuples(40),
    "dict_125000_keys": wide_dict(),
    "dict_46000_colliding_int_keys": colliding_keys(46000, 49201, old_int_preimage, str),
    "dict_40000_colliding_tuple_keys": colliding_keys(40000, 42043, old_one_tuple_preimage, lambda x: f"({x},)"),
    "variables_40000": many_variables(),
    "calls_1000_list_200": repeated_calls(1000),
    "calls_60000_list_200": repeated_calls(60000),
    "long_justification": long_justification(),
    "rest_2500_shared": shared_rest(2500),
    "alternatives_100000": many_alternatives(100000),
    "executables_85000": many_executables(85000),
    "calls_1000_alternatives_200": repeated_alternatives(1000, 200),
    "executable_80000_paths": one_executable_many_paths(80000),
    "executable_50_calls_20000_paths": shared_executable_paths(50, 20000),
    "examples_254_calls_shared_text": shared_examples(254, 32767),
    "calls_209711": most_calls(),
    "rules_1030000_shared_list": rules_from_shared_list(100),
    "rules_then_calls": rules_then_calls(),
    "rules_then_unrun_calls": rules_then_unrun_calls(),
    "program_rules_then_unrun_calls": program_rules_then_unrun_calls(),
}

# Cases whose text is written again at an absolute path of this many bytes:
# every location that a rule records names the file.
LONG_PATHS = {"calls_209711": 4050}


def long_path_file(out, name, length):
    # The file NAME_path_LENGTH.star in directories of at most 200 bytes under
    # DIR/long_path, as many as make up the length.
    base = os.path.join(os.path.abspath(out), "long_path")
    file_name = f"{name}_path_{length}.star"
    room = length - len(base) - 1 - len(file_name)
    assert room >= 0, (name, length)
    parts = []
    while room > 0:
        size = min(200, room - 1)
        if room - (size + 1) == 1:
            size -= 1  # a lone byte left over could not be a directory
        parts.append("d" * size)
        room -= size + 1
    directory = os.path.join(base, *parts)
    path = os.path.join(directory, file_name)
    assert len(path) == length, (len(path), length)
    os.makedirs(directory, exist_ok=True)
    return path


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, text in CASES.items():
        assert len(text) <= 1 << 20, (name, len(text))
        with open(os.path.join(out, name + ".star"), "w") as f:
            f.write(text)
    for name, length in LONG_PATHS.items():
        with open(long_path_file(out, name, length), "w") as f:
            f.write(CASES[name])


if __name__ == "__main__":
    main()
