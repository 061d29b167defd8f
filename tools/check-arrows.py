#!/usr/bin/env python3
"""Fails when a source file includes a header across an arrow the build does
not have.

    check-arrows.py SOURCE_ROOT ARROWS_FILE
    check-arrows.py --self-test

ARROWS_FILE is written by CMake: one line per library, "dir=dep,dep", where
each dep is the folder of a library it links. A file in a folder may include
project headers from its own folder and from the folders it links, nothing
else. On top of that:
  - GTK, GDK, WebKit, JavaScriptCore and libsoup appear only in src/shell;
  - Asio stays out of src/base, config, src/commands and the IMAP codec
    (every file of src/mail/imap except the client);
  - GMime appears only in src/mail/mime;
  - a feature's commands.cpp (and its commands.h) may also include
    commands/ and shell/api.h.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
GUI_PREFIXES = ("gtk/", "gdk/", "webkit2/", "jsc/", "libsoup/", "gdk-pixbuf/")


def read_arrows(path):
    arrows = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            d, _, deps = line.partition("=")
            arrows[d] = [x for x in deps.split(",") if x]
    return arrows


def folder_of(path, arrows):
    """The library folder a path (relative to the root) belongs to."""
    best = None
    for d in arrows:
        if path == d or path.startswith(d + "/"):
            if best is None or len(d) > len(best):
                best = d
    return best


def header_path(include):
    """An include as written ("mail/imap/client.h") as a root-relative path."""
    if include.startswith("config/"):
        return include
    return "src/" + include


def is_codec(rel):
    return rel.startswith("src/mail/imap/") and not os.path.basename(rel).startswith("client.")


def check_file(rel, text, arrows):
    problems = []
    own = folder_of(rel, arrows)
    if own is None:
        return problems
    allowed = {own, *arrows.get(own, [])}
    feature_rows = os.path.basename(rel) in ("commands.cpp", "commands.h")
    for m in INCLUDE.finditer(text):
        kind, inc = m.group(1), m.group(2)
        line = text.count("\n", 0, m.start()) + 1
        where = f"{rel}:{line}: "
        if kind == "<":
            if inc.startswith(GUI_PREFIXES) and own != "src/shell":
                problems.append(where + f"<{inc}> outside src/shell")
            if inc.startswith("asio") and (own in ("src/base", "config", "src/commands") or is_codec(rel)):
                problems.append(where + f"<{inc}> in a folder that must stay free of Asio")
            if inc.startswith("gmime/") and own != "src/mail/mime":
                problems.append(where + f"<{inc}> outside src/mail/mime")
            continue
        target = folder_of(header_path(inc), arrows)
        if target is None:
            continue  # a header of the tests, tools or the build
        if target == "src/shell/api.h" and feature_rows:
            continue
        if target == "src/commands" and feature_rows:
            continue
        if target not in allowed:
            problems.append(where + f'"{inc}" crosses {own} -> {target}, which the build does not link')
        elif is_codec(rel) and target != "src/base" and not (target == "src/mail/imap" and not inc.startswith("mail/imap/client")):
            problems.append(where + f'"{inc}": the IMAP codec uses only src/base')
    return problems


def check_tree(root, arrows):
    problems = []
    for top in ("src", "config"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".cpp", ".h")):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, root)
                with open(full, encoding="utf-8", errors="replace") as f:
                    problems += check_file(rel, f.read(), arrows)
    return problems


def self_test():
    arrows = {
        "src/base": [],
        "src/runtime": ["src/base"],
        "src/shell/api.h": ["src/base"],
        "src/shell": ["src/shell/api.h", "src/base"],
        "src/commands": ["src/shell/api.h", "src/base"],
        "src/mail/imap": ["src/runtime", "src/base"],
        "src/mail/api": ["src/mail/imap", "src/commands", "src/base"],
    }
    bad = [
        ("src/mail/imap/client.cpp", '#include "shell/api.h"'),
        ("src/mail/imap/client.cpp", '#include "commands/dispatch.h"'),
        ("src/mail/api/mail_call.cpp", '#include "shell/api.h"'),
        ("src/base/x.cpp", '#include "runtime/runtime.h"'),
        ("src/base/x.cpp", "#include <asio/io_context.hpp>"),
        ("src/mail/imap/parser.cpp", "#include <asio/buffer.hpp>"),
        ("src/mail/imap/parser.cpp", '#include "runtime/runtime.h"'),
        ("src/mail/imap/parser.cpp", '#include "mail/imap/client.h"'),
        ("src/runtime/x.cpp", "#  include <gtk/gtk.h>"),
        ("src/mail/api/x.h", "#include <webkit2/webkit2.h>"),
        ("src/mail/imap/x.cpp", "#include <gmime/gmime.h>"),
    ]
    good = [
        ("src/mail/imap/client.cpp", '#include "runtime/runtime.h"'),
        ("src/mail/imap/client.cpp", "#include <asio/buffer.hpp>"),
        ("src/mail/imap/parser.cpp", '#include "mail/imap/response.h"'),
        ("src/mail/imap/parser.cpp", '#include "base/ascii.h"'),
        ("src/mail/api/commands.cpp", '#include "shell/api.h"'),
        ("src/mail/api/commands.cpp", '#include "commands/dispatch.h"'),
        ("src/shell/shell.cpp", "#include <webkit2/webkit2.h>"),
        ("src/shell/shell.cpp", '#include "shell/api.h"'),
        ("src/mail/api/x.cpp", '#include "support/fake_server.h"'),
    ]
    failed = 0
    for rel, text in bad:
        if not check_file(rel, text + "\n", arrows):
            print(f"self-test: not caught: {rel}: {text}")
            failed += 1
    for rel, text in good:
        got = check_file(rel, text + "\n", arrows)
        if got:
            print(f"self-test: wrongly refused: {got}")
            failed += 1
    return failed


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--self-test":
        failed = self_test()
        print(f"{0 if failed else 1} passed, {1 if failed else 0} failed")
        return 1 if failed else 0
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    if self_test():
        return 1
    problems = check_tree(sys.argv[1], read_arrows(sys.argv[2]))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) across arrows the build does not have")
        return 1
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
