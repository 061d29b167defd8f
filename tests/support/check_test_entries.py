#!/usr/bin/env python3
"""Checks the CTest entries of the test binaries (test_entries.txt: one
"NAME<TAB>BINARY<TAB>FILTER" line per entry): every entry selects at least
one test, entries with different filters select different tests, and
together they select every test of their binary. A disabled test (DISABLED_)
is skipped without a skip code, so none may be there but those that another
test runs in a child of its own."""
import fnmatch
import subprocess
import sys
from collections import defaultdict

# Disabled tests that a test of theirs runs in a fresh process, and which.
CHILDREN = {
    "OpenMpWaitPolicy.DISABLED_Report": "OpenMpWaitPolicy.ShortSpinUnlessTheUserChose",
}


def disabled(test):
    """Whether gtest skips "Suite.Test" unless asked to run disabled tests."""
    return any(fnmatch.fnmatchcase(part, p) for part in test.split(".", 1) for p in ("DISABLED_*", "*/DISABLED_*"))


def listed(binary):
    out = subprocess.run([binary, "--gtest_list_tests"], check=True, capture_output=True, text=True,
                         timeout=120).stdout
    tests, suite = set(), ""
    for line in out.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            suite = line.split("#")[0].strip()
        else:
            tests.add(suite + line.split("#")[0].strip())
    return tests


def selected(tests, filter_):
    """What gtest runs for a filter of positive patterns ("*" and "?")."""
    patterns = filter_.split(":")
    return {t for t in tests if any(fnmatch.fnmatchcase(t, p) for p in patterns)}


def main(path):
    by_binary = defaultdict(dict)
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if not line:
            continue
        name, binary, filter_ = line.split("\t")
        by_binary[binary].setdefault(filter_, []).append(name)
    failed = False
    for binary, filters in sorted(by_binary.items()):
        everything = listed(binary)
        owner = {}
        for filter_, names in filters.items():
            chosen = selected(everything, filter_)
            if not chosen:
                print(f"{', '.join(names)}: selects no test of {binary}")
                failed = True
            for t in chosen:
                if t in owner:
                    print(f"{t}: run by {owner[t]} and by {', '.join(names)}")
                    failed = True
                owner[t] = ", ".join(names)
        for t in sorted(everything - owner.keys()):
            print(f"{t}: in {binary}, run by no entry")
            failed = True
        for t in sorted(t for t in everything if disabled(t)):
            if t not in CHILDREN:
                print(f"{t}: in {binary}, disabled: it is skipped without a skip code")
                failed = True
            elif CHILDREN[t] not in everything:
                print(f"{t}: in {binary}, disabled, and {CHILDREN[t]}, which runs it, is not there")
                failed = True
    if failed:
        return 1
    print(f"{sum(len(f) for f in by_binary.values())} entries over {len(by_binary)} binaries: every test runs once")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
