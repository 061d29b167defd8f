#!/usr/bin/env python3
"""Fails when a library's code uses a header across an arrow the build does
not have.

    check-arrows.py SOURCE_ROOT ARROWS_FILE BUILD_DIR
    check-arrows.py --self-test
    check-arrows.py --arrows ARROWS_FILE    (the arrows alone)

ARROWS_FILE is written by CMake: one line per library, "dir=dep,dep", where
each dep is the folder of a library it links. First the arrows themselves:
none may be one of FORBIDDEN, directly or through other libraries, so that
a DEPS line added in CMake cannot make such an arrow legal. Then two
checks of the code, both on real paths, so that no spelling of an include
gets past them:

  - What the compiler opened: for every object of a library (BUILD_DIR's
    compile_commands.json; a batch object stands for the sources its batch
    file includes), the headers Ninja's dependency log recorded.
    Each project header must lie in the object's folder or in a folder it
    reaches through its arrows; GTK, GDK, WebKit, JavaScriptCore and
    libsoup only in src/shell; Asio not in src/base, config, src/commands
    or the IMAP codec (every file of src/mail/imap except the client);
    GMime only in src/mail/mime. The build must have run: a library object
    without a record fails, and so does a library folder with sources of
    which no object was checked. Before that, the same check over the
    build with each library's own headers made foreign must refuse every
    library.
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
    ("src/trust", "src/shell", ("src/shell/api",), "features see only the shell's interface"),
    ("src/desktop", "src/shell", ("src/shell/api",), "features see only the shell's interface"),
    ("src/commands", "src/shell", ("src/shell/api",), "the dispatcher sees only the shell's interface"),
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


def batch_sources(path):
    """The sources a batch file (CMake's Unity/unity_N_cxx.cxx) compiles, in order."""
    with open(path, encoding="utf-8") as f:
        return [os.path.realpath(os.path.join(os.path.dirname(path), m.group(2))) for m in INCLUDE.finditer(f.read())]


def is_batch(path):
    return os.path.basename(os.path.dirname(path)) == "Unity"


def source_folders(root, arrows):
    """The library folders that hold a source file."""
    found = set()
    for top in ("src", "config"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            if any(n.endswith(".cpp") for n in files):
                d = folder_of(os.path.relpath(dirpath, root), arrows)
                if d is not None:
                    found.add(d)
    return found


def check_objects(root, arrows, build, commands, deps, sources_of):
    """The headers each object opened (`deps`: object -> paths in the order
    the compiler opened them), for the entries of compile_commands.json.
    A batch object is charged to its sources: a header to the source after
    which the compiler first opened it. The arrows hold per library, so
    that is exact for them; of the IMAP codec's own rules a batch shows
    only the file that opened a header first. Returns the problems, the
    objects checked and the folders they belong to."""
    problems, checked, folders = [], 0, set()
    for c in commands:
        src = os.path.realpath(os.path.join(c["directory"], c["file"]))
        sources = sources_of(src) if is_batch(src) else [src]
        rels = [os.path.relpath(s, root) for s in sources]
        shown = os.path.relpath(src, root)
        owners = {folder_of(r, arrows) for r in rels if not r.startswith("..")}
        out = c.get("output") or re.search(r"\s-o\s+(\S+)", c["command"]).group(1)
        obj = os.path.normpath(os.path.join(c["directory"], out))
        # The program's libraries are the top folder's targets qdx_*.
        library = re.fullmatch(r"CMakeFiles/qdx_\w+\.dir", "/".join(os.path.relpath(obj, build).split(os.sep)[:2]))
        generated = all(s.startswith(build + os.sep) for s in sources)
        if not owners or owners == {None}:
            if library and not generated:
                problems.append(f"{shown}: an object of {os.path.relpath(obj, build)} in no folder of the arrows")
            continue  # generated files, tests, tools, libraries fetched
        if len(owners) > 1:
            problems.append(f"{shown}: one object of several folders ({', '.join(sorted(map(str, owners)))})")
            continue
        if obj not in deps:
            problems.append(f"{shown}: no dependency record for {obj}; build first")
            continue
        index = {s: r for s, r in zip(sources, rels)}
        current, opened = rels[0], {r: [] for r in rels}
        for h in deps[obj]:
            full = os.path.realpath(os.path.join(build, h))
            if full in index:
                current = index[full]
                continue
            if full == src:
                continue
            r = os.path.relpath(full, root)
            opened[current].append(full if r.startswith("..") else r)
        for r in rels:
            problems += check_opened(r, opened[r], arrows)
        checked += 1
        folders |= owners
    return problems, checked, folders


def check_build(root, arrows, build):
    """check_objects over the build, which must have checked an object of
    every library folder that holds a source."""
    root, build = os.path.realpath(root), os.path.realpath(build)
    deps = read_deps(build)
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    problems, checked, folders = check_objects(root, arrows, build, commands, deps, batch_sources)
    for d in sorted(source_folders(root, arrows) - folders):
        problems.append(f"{d}: no object of its library checked; compile_commands.json lists none")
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
        ("src/trust/dns", "src/shell"),
        ("src/desktop/drag_out", "src/shell"),
        ("src/desktop/files", "src/shell"),  # drag_out reaches it through files
        ("src/commands", "src/shell"),
    ]
    # Batch objects: each header is charged to the source after which the
    # compiler first opened it. (batch sources, headers in the order opened
    # with the sources among them, whether a problem is expected)
    batches = [
        (["src/trust/dns/commands.cpp", "src/trust/dns/resolve.cpp"],
         ["src/trust/dns/commands.cpp", "src/commands/dispatch.h", "src/trust/dns/resolve.cpp",
          "src/trust/ews/pool.h"], True),
        (["src/trust/dns/commands.cpp", "src/trust/dns/resolve.cpp"],
         ["src/trust/dns/commands.cpp", "src/trust/dns/resolve.cpp", "src/net/stream.h"], False),
        (["src/mail/imap/client.cpp", "src/mail/imap/parser.cpp"],
         ["src/mail/imap/client.cpp", "/usr/include/asio/buffer.hpp", "src/mail/imap/parser.cpp"], False),
        (["src/mail/imap/client.cpp", "src/mail/imap/parser.cpp"],
         ["src/mail/imap/client.cpp", "src/mail/imap/parser.cpp", "/usr/include/asio/buffer.hpp"], True),
        (["src/mail/imap/client.cpp", "src/trust/dns/resolve.cpp"], ["src/mail/imap/client.cpp"], True),
    ]
    failed = 0
    root, build = "/r", "/r/build"
    for sources, opened, bad in batches:
        batch = build + "/CMakeFiles/qdx_x.dir/Unity/unity_0_cxx.cxx"
        obj = batch + ".o"
        entry = {"directory": build, "file": batch, "output": obj}
        deps = {obj: [batch] + [h if h.startswith("/usr/") else f"{root}/{h}" for h in opened]}
        got, checked, _ = check_objects(root, arrows, build, [entry], deps, lambda _: [f"{root}/{s}" for s in sources])
        if bool(got) != bad or (not bad and checked != 1):
            print(f"self-test: batch {sources} opening {opened}: {got or 'passed'}")
            failed += 1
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


def self_test_build(root, arrows, build):
    """The check over the real build once more, with each header of a
    library folder made a library of its own that nothing links. Every
    library opens a header of its own folder, so each must be refused:
    the objects of every library were read."""
    root = os.path.realpath(root)
    planted = dict(arrows)
    for top in ("src", "config"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                h = os.path.relpath(os.path.join(dirpath, name), root)
                if name.endswith(".h") and folder_of(h, arrows) is not None:
                    planted[h] = []
    got, _ = check_build(root, planted, build)
    refused = {m.group(1) for p in got if (m := re.search(r": (\S+) -> (\S+) is no arrow", p))
               and m.group(2).startswith(m.group(1) + "/")}
    missed = sorted(source_folders(root, arrows) - refused)
    for d in missed:
        print(f"self-test: the build's objects of {d} opened no header of {d}, or were not read")
    return len(missed)


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--self-test":
        failed = self_test()
        print(f"{0 if failed else 1} passed, {1 if failed else 0} failed")
        return 1 if failed else 0
    if len(sys.argv) == 3 and sys.argv[1] == "--arrows":
        problems = check_arrows(read_arrows(sys.argv[2]))
        for p in problems:
            print(p)
        return 1 if problems else 0
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    root, arrows_file, build = sys.argv[1:]
    arrows = read_arrows(arrows_file)
    if self_test() or self_test_build(root, arrows, build):
        return 1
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
