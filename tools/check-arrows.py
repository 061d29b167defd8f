#!/usr/bin/env python3
"""Fails when a library's code uses a header across an arrow the build does
not have.

    check-arrows.py SOURCE_ROOT ARROWS_FILE BUILD_DIR
    check-arrows.py --self-test

ARROWS_FILE is written by CMake: one line per library, "dir=dep,dep", where
each dep is the folder of a library it links. First the arrows themselves:
none may be one of FORBIDDEN, directly or through other libraries, so that
a DEPS line added in CMake cannot make such an arrow legal. Then two
checks of the code, both on real paths, so that no spelling of an include
gets past them:

  - What the compiler opened: for every object of a library (BUILD_DIR's
    compile_commands.json), the headers Ninja's dependency log recorded.
    Each project header must lie in the object's folder or in a folder it
    reaches through its arrows; GTK, GDK, WebKit, JavaScriptCore and
    libsoup only in src/shell; Asio not in src/base, config, src/commands
    or the IMAP codec (every file of src/mail/imap except the client);
    GMime only in src/mail/mime. The build must have run: a library source
    without a record fails.
  - What a file includes itself, resolved as the compiler does ("..."
    beside the file first, then the include folders; <...> the include
    folders): its own folder and the folders it links, nothing else. The
    commands.cpp and commands.h of a library that links src/commands (a
    feature's command rows) may also include shell/api/. The IMAP codec
    includes only src/base and the codec itself.
"""
import json
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
# System include folders of the GUI stack (pkg-config's -I paths).
GUI_DIRS = ("/gtk-3.0/", "/webkitgtk-4.1/", "/libsoup-3.0/", "/gdk-pixbuf-2.0/", "/atk-1.0/")
# Spellings of GUI includes, for headers that are not installed here.
GUI_PREFIXES = ("gtk/", "gdk/", "webkit2/", "webkit/", "jsc/", "JavaScriptCore/", "libsoup/", "gdk-pixbuf/")
ASIO_FREE = ("src/base", "config", "src/commands")
# Arrows no build may have: (from, to, folders of `to` that stay allowed,
# why). A folder stands for itself and every folder below it; "*" for all.
FORBIDDEN = (
    ("src/mail", "src/shell", ("src/shell/api",), "the mail engine knows no window"),
    ("src/mail", "src/trust", (), "the mail engine does not sign in"),
    ("src/mail", "src/desktop", (), "the mail engine knows no desktop"),
    ("*", "src/app", (), "nothing uses the app"),
    ("src/base", "*", (), "base uses nothing"),
)


def read_arrows(path):
    arrows = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line:
                d, _, deps = line.partition("=")
                arrows[d] = [x for x in deps.split(",") if x]
    return arrows


def closure(arrows, d):
    seen, todo = {d}, [d]
    while todo:
        for x in arrows.get(todo.pop(), []):
            if x not in seen:
                seen.add(x)
                todo.append(x)
    return seen


def under(d, top):
    return top == "*" or d == top or d.startswith(top + "/")


def check_arrows(arrows):
    """Arrows of the build, direct or through other libraries, that
    FORBIDDEN names."""
    problems = []
    for d in sorted(arrows):
        for x in sorted(closure(arrows, d) - {d}):
            for src, dst, allowed, why in FORBIDDEN:
                if under(d, src) and under(x, dst) and not (dst != "*" and under(d, dst)) and x not in allowed:
                    problems.append(f"{d} -> {x}: a forbidden arrow ({why})")
    return problems


def folder_of(path, arrows):
    """The library folder a root-relative path belongs to."""
    best = None
    for d in arrows:
        if (path == d or path.startswith(d + "/")) and (best is None or len(d) > len(best)):
            best = d
    return best


def is_codec(rel):
    return rel.startswith("src/mail/imap/") and not os.path.basename(rel).startswith("client.")


def system_problem(rel, own, header):
    """A system header the library of `rel` must not open."""
    h = "/" + header.lstrip("/")
    if own != "src/shell" and (any(d in h for d in GUI_DIRS) or "/JavaScriptCore/" in h):
        return f"{header}: GUI header outside src/shell"
    asio = "/asio/" in h or h.endswith("/asio.hpp")
    if asio and (own in ASIO_FREE or is_codec(rel)):
        return f"{header}: Asio in code that must stay free of it"
    if "/gmime-3.0/" in h and own != "src/mail/mime":
        return f"{header}: GMime outside src/mail/mime"
    return None


def check_opened(rel, headers, arrows):
    """The headers the compiler opened for the source `rel` (root-relative
    for the project's own, absolute otherwise)."""
    own = folder_of(rel, arrows)
    if own is None:
        return []
    reach = closure(arrows, own)
    problems, seen = [], set()

    def add(kind, text):  # the first header of each kind per object
        if kind not in seen:
            seen.add(kind)
            problems.append(f"{rel}: opened {text}")

    for h in headers:
        if os.path.isabs(h):
            p = system_problem(rel, own, h)
            if p:
                add(p.split(": ", 1)[1], p)
            continue
        target = folder_of(h, arrows)
        if target is None:
            continue  # generated files, tests, tools
        if target not in reach:
            add(target, f"{h}: {own} -> {target} is no arrow of the build")
        elif is_codec(rel) and target != "src/base" and not (target == "src/mail/imap" and is_codec(h)):
            add("codec " + target, f"{h}: the IMAP codec uses only src/base")
    return problems


def resolve(rel, kind, inc, exists):
    """The root-relative path an include names, or None for a system header."""
    candidates = [os.path.normpath(os.path.join(os.path.dirname(rel), inc))] if kind == '"' else []
    candidates += [os.path.normpath(os.path.join("src", inc)), os.path.normpath(inc)]
    for c in candidates:
        if not c.startswith("..") and exists(c):
            return c
    return None


def check_file(rel, text, arrows, exists):
    own = folder_of(rel, arrows)
    if own is None:
        return []
    allowed = {own, *arrows.get(own, [])}
    feature_rows = os.path.basename(rel) in ("commands.cpp", "commands.h") and "src/commands" in allowed
    problems = []
    for m in INCLUDE.finditer(text):
        kind, inc = m.group(1), m.group(2)
        where = f"{rel}:{text.count(chr(10), 0, m.start()) + 1}: "
        path = resolve(rel, kind, inc, exists)
        spelled = f"<{inc}>" if kind == "<" else f'"{inc}"'
        if path is None:
            if inc.startswith(GUI_PREFIXES) and own != "src/shell":
                problems.append(where + f"<{inc}> outside src/shell")
            if inc.startswith("asio") and (own in ASIO_FREE or is_codec(rel)):
                problems.append(where + f"<{inc}> in code that must stay free of Asio")
            if inc.startswith("gmime/") and own != "src/mail/mime":
                problems.append(where + f"<{inc}> outside src/mail/mime")
            continue
        target = folder_of(path, arrows)
        if target is None or (target == "src/shell/api" and feature_rows):
            continue
        if target not in allowed:
            problems.append(where + f"{spelled}: {own} -> {target}, which the build does not link")
        elif is_codec(rel) and target != "src/base" and not (target == "src/mail/imap" and is_codec(path)):
            problems.append(where + f"{spelled}: the IMAP codec uses only src/base")
    return problems


def read_deps(build):
    """Object -> headers opened, from Ninja's dependency log."""
    build = os.path.realpath(build)
    out = subprocess.run(["ninja", "-C", build, "-t", "deps"], check=True, capture_output=True, text=True).stdout
    deps, current = {}, None
    for line in out.splitlines():
        if not line.strip():
            current = None
        elif not line[0].isspace():
            current = os.path.normpath(os.path.join(build, line.split(":", 1)[0]))
            deps[current] = []
        elif current:
            deps[current].append(line.strip())
    return deps


def check_build(root, arrows, build):
    root, build = os.path.realpath(root), os.path.realpath(build)
    deps = read_deps(build)
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    problems, checked = [], 0
    for c in commands:
        src = os.path.realpath(os.path.join(c["directory"], c["file"]))
        rel = os.path.relpath(src, root)
        if rel.startswith("..") or folder_of(rel, arrows) is None:
            continue
        out = c.get("output") or re.search(r"\s-o\s+(\S+)", c["command"]).group(1)
        obj = os.path.normpath(os.path.join(c["directory"], out))
        if obj not in deps:
            problems.append(f"{rel}: no dependency record for {obj}; build first")
            continue
        headers = []
        for h in deps[obj]:
            full = os.path.realpath(os.path.join(build, h))
            r = os.path.relpath(full, root)
            headers.append(full if r.startswith("..") else r)
        problems += check_opened(rel, headers, arrows)
        checked += 1
    return problems, checked


def check_tree(root, arrows):
    problems = []
    exists = lambda p: os.path.isfile(os.path.join(root, p))
    for top in ("src", "config"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if name.endswith((".cpp", ".h")):
                    full = os.path.join(dirpath, name)
                    with open(full, encoding="utf-8", errors="replace") as f:
                        problems += check_file(os.path.relpath(full, root), f.read(), arrows, exists)
    return problems


def self_test():
    arrows = {
        "src/base": [],
        "src/runtime": ["src/base"],
        "src/net": ["src/runtime", "src/base"],
        "src/shell/api": ["src/base"],
        "src/shell": ["src/shell/api", "src/base"],
        "src/commands": ["src/shell/api", "src/base"],
        "src/mail/imap": ["src/net", "src/runtime", "src/base"],
        "src/mail/session": ["src/mail/imap", "src/base"],
        "src/mail/routes": ["src/mail/session", "src/base"],
        "src/mail/api": ["src/mail/routes", "src/mail/imap", "src/commands", "src/base"],
        "src/trust/dns": ["src/net", "src/commands", "src/base"],
        "src/trust/ews": ["src/net", "src/runtime", "src/commands", "src/base"],
        "src/desktop/files": ["src/shell/api", "src/commands", "src/base"],
        "src/desktop/attachments": ["src/desktop/files", "src/commands", "src/base"],
        "src/desktop/drag_out": ["src/desktop/files", "src/commands", "src/base"],
        "src/app": ["src/mail/api", "src/trust/dns", "src/desktop/drag_out", "src/shell", "src/base"],
    }
    files = {"src/shell/api/answer.h", "src/shell/core.h", "src/commands/dispatch.h", "src/runtime/runtime.h",
             "src/mail/session/session.h", "src/mail/imap/client.h", "src/mail/imap/response.h",
             "src/base/ascii.h", "src/net/stream.h", "src/mail/routes/frame.h",
             "src/trust/ews/pool.h", "src/trust/dns/resolve.h", "src/desktop/files/file_names.h",
             "src/desktop/attachments/commands.h"}
    exists = files.__contains__
    bad_text = [
        ("src/mail/imap/client.cpp", '#include "shell/api/answer.h"'),
        ("src/mail/imap/client.cpp", '#include "commands/dispatch.h"'),
        ("src/mail/api/mail_call.cpp", '#include "shell/api/answer.h"'),
        ("src/base/x.cpp", '#include "runtime/runtime.h"'),
        ("src/base/x.cpp", "#include <asio/io_context.hpp>"),
        ("src/mail/imap/parser.cpp", "#include <asio/buffer.hpp>"),
        ("src/mail/imap/parser.cpp", '#include "runtime/runtime.h"'),
        ("src/mail/imap/parser.cpp", '#include "mail/imap/client.h"'),
        ("src/runtime/x.cpp", "#  include <gtk/gtk.h>"),
        ("src/mail/api/x.h", "#include <webkit2/webkit2.h>"),
        ("src/mail/api/x.h", "#include <JavaScriptCore/JavaScript.h>"),
        ("src/mail/imap/x.cpp", "#include <gmime/gmime.h>"),
        # Any spelling of a project header.
        ("src/mail/imap/client.cpp", "#include <mail/session/session.h>"),
        ("src/mail/imap/client.cpp", '#include "../session/session.h"'),
        ("src/mail/imap/client.cpp", "#include <shell/core.h>"),
        ("src/mail/imap/client.cpp", '#include "../../shell/api/answer.h"'),
        # The command rows' exception holds only where src/commands is linked.
        ("src/mail/routes/commands.cpp", '#include "shell/api/answer.h"'),
        ("src/mail/routes/commands.h", "#include <shell/api/answer.h>"),
        # Features of one parent folder are libraries of their own.
        ("src/trust/dns/resolve.cpp", '#include "trust/ews/pool.h"'),
        ("src/desktop/drag_out/commands.cpp", '#include "desktop/attachments/commands.h"'),
    ]
    good_text = [
        ("src/mail/imap/client.cpp", '#include "runtime/runtime.h"'),
        ("src/mail/imap/client.cpp", "#include <asio/buffer.hpp>"),
        ("src/mail/imap/parser.cpp", '#include "mail/imap/response.h"'),
        ("src/mail/imap/parser.cpp", '#include "response.h"'),
        ("src/mail/imap/parser.cpp", '#include "base/ascii.h"'),
        ("src/mail/api/commands.cpp", '#include "shell/api/answer.h"'),
        ("src/mail/api/commands.h", "#include <shell/api/answer.h>"),
        ("src/mail/api/commands.cpp", '#include "commands/dispatch.h"'),
        ("src/mail/routes/x.cpp", '#include "../session/session.h"'),
        ("src/shell/shell.cpp", "#include <webkit2/webkit2.h>"),
        ("src/shell/shell.cpp", '#include "shell/api/answer.h"'),
        ("src/mail/api/x.cpp", '#include "support/fake_server.h"'),
        ("src/trust/dns/commands.cpp", '#include "trust/dns/resolve.h"'),
        ("src/desktop/drag_out/commands.cpp", '#include "desktop/files/file_names.h"'),
    ]
    # What the compiler opened: transitive headers count as well.
    bad_opened = [
        ("src/mail/imap/client.cpp", "src/mail/session/session.h"),
        ("src/mail/imap/client.cpp", "src/shell/core.h"),
        ("src/mail/routes/commands.cpp", "src/shell/api/answer.h"),
        ("src/mail/imap/parser.cpp", "src/net/stream.h"),
        ("src/mail/imap/parser.cpp", "/usr/include/asio/buffer.hpp"),
        ("src/commands/dispatch.cpp", "/usr/include/asio.hpp"),
        ("src/mail/api/x.cpp", "/usr/include/webkitgtk-4.1/JavaScriptCore/JSBase.h"),
        ("src/mail/api/x.cpp", "/usr/include/webkitgtk-4.1/jsc/jsc.h"),
        ("src/runtime/x.cpp", "/usr/include/gtk-3.0/gtk/gtk.h"),
        ("src/mail/imap/x.cpp", "/usr/include/gmime-3.0/gmime/gmime.h"),
        ("src/trust/dns/resolve.cpp", "src/trust/ews/pool.h"),
    ]
    good_opened = [
        ("src/mail/routes/x.cpp", "src/mail/imap/client.h"),  # through session
        ("src/mail/api/commands.cpp", "src/shell/api/answer.h"),  # through commands
        ("src/mail/imap/client.cpp", "/usr/include/asio/buffer.hpp"),
        ("src/mail/imap/parser.cpp", "src/mail/imap/response.h"),
        ("src/shell/shell.cpp", "/usr/include/webkitgtk-4.1/webkit2/webkit2.h"),
        ("src/base/x.cpp", "/usr/include/glib-2.0/glib.h"),
        ("src/mail/api/x.cpp", "build/assets_gen.h"),
    ]
    # Arrows a DEPS line would add: each is refused, also when it is reached
    # through another library.
    bad_arrows = [
        ("src/mail/api", "src/shell"),
        ("src/mail/routes", "src/trust/dns"),
        ("src/mail/imap", "src/desktop/files"),
        ("src/net", "src/desktop/files"),  # mail/imap reaches it through net
        ("src/trust/dns", "src/app"),
        ("src/base", "src/runtime"),
    ]
    failed = 0
    if got := check_arrows(arrows):
        print(f"self-test: arrows wrongly refused: {got}")
        failed += 1
    for d, dep in bad_arrows:
        changed = {k: list(v) for k, v in arrows.items()}
        changed[d].append(dep)
        if not check_arrows(changed):
            print(f"self-test: forbidden arrow not caught: {d} -> {dep}")
            failed += 1
    for rel, text in bad_text:
        if not check_file(rel, text + "\n", arrows, exists):
            print(f"self-test: not caught: {rel}: {text}")
            failed += 1
    for rel, text in good_text:
        if got := check_file(rel, text + "\n", arrows, exists):
            print(f"self-test: wrongly refused: {got}")
            failed += 1
    for rel, header in bad_opened:
        if not check_opened(rel, [header], arrows):
            print(f"self-test: not caught: {rel} opening {header}")
            failed += 1
    for rel, header in good_opened:
        if got := check_opened(rel, [header], arrows):
            print(f"self-test: wrongly refused: {got}")
            failed += 1
    return failed


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--self-test":
        failed = self_test()
        print(f"{0 if failed else 1} passed, {1 if failed else 0} failed")
        return 1 if failed else 0
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    root, arrows_file, build = sys.argv[1:]
    if self_test():
        return 1
    arrows = read_arrows(arrows_file)
    problems = check_arrows(arrows) + check_tree(root, arrows)
    opened, checked = check_build(root, arrows, build)
    problems += opened
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} use(s) of headers across arrows the build does not have")
        return 1
    print(f"{checked} objects checked; 1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
