#!/usr/bin/env python3
"""g++ 12 miscompiles co_await inside a condition: in the head of an if,
while, for or switch, and in an operand of ?:. The coroutine frame is
corrupted and the program crashes or deadlocks. Await into a local first.

This check reads the C++ sources as tokens (comments and literals gone),
matches the parentheses of every statement head across lines, and follows
each ?: from the start of its condition to the end of its last branch. A co_await in a lambda body
inside such a place belongs to the lambda and is allowed.

  check-coawait.py ROOT      self-test, then check ROOT's sources
  check-coawait.py --self-test
"""
import os
import re
import sys

HEAD_KEYWORDS = {"if", "while", "for", "switch"}
SOURCE_DIRS = ("src", "config", "tools", "tests", "bench")
SOURCE_SUFFIXES = (".cpp", ".cc", ".h", ".hpp", ".ipp")
AWAIT = "co_await"

PUNCT3 = {"<=>", "<<=", ">>=", "->*", "..."}
PUNCT2 = {"::", "->", "++", "--", "<<", ">>", "<=", ">=", "==", "!=", "&&", "||",
          "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", ".*", "##"}
STRING_PREFIX = re.compile(r"(u8|u|U|L)?R?$")


class Token:
    __slots__ = ("text", "line")

    def __init__(self, text, line):
        self.text = text
        self.line = line

    def __repr__(self):
        return f"{self.text}@{self.line}"


def skip_quoted(src, i, quote):
    """Index after the literal whose opening quote is at src[i]."""
    n = len(src)
    i += 1
    while i < n and src[i] != quote:
        if src[i] == "\\":
            i += 1
        elif src[i] == "\n":  # unterminated: stop at the line end
            return i
        i += 1
    return i + 1


def tokenize(src):
    """Tokens of one translation unit; preprocessor lines are dropped except
    macro bodies, which are returned as token lists of their own."""
    tokens, macros = [], []
    n = len(src)
    i = 0
    line = 1
    at_line_start = True
    current = tokens
    while i < n:
        c = src[i]
        if c == "\\" and i + 1 < n and src[i + 1] == "\n":  # line splice
            i += 2
            line += 1
            continue
        if c == "\n":
            line += 1
            i += 1
            at_line_start = True
            current = tokens
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if src.startswith("//", i):
            while i < n and src[i] != "\n":
                # a splice continues a line comment
                if src[i] == "\\" and i + 1 < n and src[i + 1] == "\n":
                    i += 1
                    line += 1
                i += 1
            continue
        if src.startswith("/*", i):
            end = src.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += src.count("\n", i, end)
            i = end
            continue
        if c == "#" and at_line_start:
            j = i + 1
            while j < n and src[j] in " \t":
                j += 1
            m = re.match(r"[A-Za-z_]\w*", src[j:j + 32])
            word = m.group(0) if m else ""
            if word == "define":
                # The body, after the macro's name and parameters.
                j += len(word)
                m = re.match(r"\s*[A-Za-z_]\w*(\([^)]*\))?", src[j:])
                j += m.end() if m else 0
                current = []
                macros.append(current)
                i = j
                at_line_start = False
                continue
            # Any other directive: skip to its (unspliced) line end.
            while i < n and src[i] != "\n":
                if src[i] == "\\" and i + 1 < n and src[i + 1] == "\n":
                    i += 1
                    line += 1
                i += 1
            continue
        at_line_start = False
        if c.isalpha() or c == "_":
            j = i
            while j < n and (src[j].isalnum() or src[j] == "_"):
                j += 1
            word = src[i:j]
            if j < n and src[j] in "\"'" and STRING_PREFIX.match(word):
                if src[j] == '"' and word.endswith("R"):
                    m = re.match(r'"([^ ()\\\t\v\f\n]{0,16})\(', src[j:])
                    if m:
                        close = ")" + m.group(1) + '"'
                        end = src.find(close, j + m.end())
                        end = n if end < 0 else end + len(close)
                        line += src.count("\n", i, end)
                        current.append(Token('""', line))
                        i = end
                        continue
                end = skip_quoted(src, j, src[j])
                current.append(Token('""', line))
                i = end
                continue
            current.append(Token(word, line))
            i = j
            continue
        if c.isdigit() or (c == "." and i + 1 < n and src[i + 1].isdigit()):
            # pp-number: digit separators (') and exponent signs included
            j = i + 1
            while j < n:
                if src[j] in "eEpP" and j + 1 < n and src[j + 1] in "+-":
                    j += 2
                elif src[j].isalnum() or src[j] in "._" or (src[j] == "'" and j + 1 < n and src[j + 1].isalnum()):
                    j += 1
                else:
                    break
            current.append(Token("0", line))
            i = j
            continue
        if c in "\"'":
            end = skip_quoted(src, i, c)
            current.append(Token('""', line))
            i = end
            continue
        for size, group in ((3, PUNCT3), (2, PUNCT2)):
            if src[i:i + size] in group:
                current.append(Token(src[i:i + size], line))
                i += size
                break
        else:
            current.append(Token(c, line))
            i += 1
    return tokens, macros


OPEN = {"(": ")", "[": "]", "{": "}"}
CLOSE = {")", "]", "}"}


def match_brackets(tokens):
    """Index of the partner of every bracket (unbalanced ones are left out)."""
    partner = {}
    stack = []
    for k, t in enumerate(tokens):
        if t.text in OPEN:
            stack.append(k)
        elif t.text in CLOSE:
            # tolerate stray closers: pop to the matching kind
            while stack and OPEN[tokens[stack[-1]].text] != t.text:
                stack.pop()
            if stack:
                o = stack.pop()
                partner[o] = k
                partner[k] = o
    return partner


TYPE_TOKENS = {"::", "<", ">", ">>", "*", "&", "&&", ",", "const", "volatile", "typename", "0"}
LAMBDA_SPECIFIERS = {"mutable", "constexpr", "consteval", "static"}


def is_lambda_body(tokens, partner, k):
    """Whether the brace at tokens[k] opens a lambda body (as opposed to a
    braced initialiser, which is part of the expression)."""
    j = k - 1
    # A trailing return type: back over type tokens (and decltype(...)) to "->".
    t = k - 1
    while t >= 0:
        text = tokens[t].text
        if text == ")" and t in partner and partner[t] > 0 and tokens[partner[t] - 1].text == "decltype":
            t = partner[t] - 2
        elif text.isidentifier() or text in TYPE_TOKENS:
            t -= 1
        else:
            break
    if t >= 0 and tokens[t].text == "->":
        j = t - 1
    # Specifiers and attributes between the parameters and the body.
    while j >= 0:
        text = tokens[j].text
        if text in LAMBDA_SPECIFIERS or text == "noexcept":
            j -= 1
        elif text == ")" and j in partner and partner[j] > 0 and tokens[partner[j] - 1].text == "noexcept":
            j = partner[j] - 2
        elif text == "]" and j in partner and partner[j] > 0 and tokens[partner[j] - 1].text == "[" \
                and j - 1 >= 0 and tokens[j - 1].text == "]":  # [[attribute]]
            j = partner[j] - 2
        else:
            break
    if j < 0:
        return False
    text = tokens[j].text
    if text == "]":
        return True  # [captures] { ... }
    if text == ")" and j in partner and partner[j] > 0:
        before = tokens[partner[j] - 1].text
        return before in ("]", ">")  # [captures](params), [captures]<T>(params)
    return False


def awaits_in(tokens, partner, start, end):
    """co_await tokens in tokens[start:end], lambda bodies left out."""
    hits = []
    k = start
    while k < end:
        t = tokens[k].text
        if t == "{" and k in partner and is_lambda_body(tokens, partner, k):
            k = partner[k] + 1
            continue
        if t == AWAIT:
            hits.append(k)
        k += 1
    return hits


STOP_BEFORE_CONDITION = {";", ",", "{", "}", "?", ":", "return", "co_return", "co_yield", "throw", "case",
                         "=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="}


def ternary_extent(tokens, partner, q):
    """(start, end) of the ?: whose "?" is tokens[q]: its three operands lie
    in tokens[start:end]; None when the shape is not understood."""
    # The condition operand: back to what binds less tightly than ?:.
    k = q - 1
    while k >= 0:
        t = tokens[k].text
        if t in (")", "]") and k in partner:
            k = partner[k] - 1
            continue
        if t in STOP_BEFORE_CONDITION or t in OPEN or t in CLOSE:
            break
        k -= 1
    start = k + 1
    # The branches: to the ":" of this "?", then to the end of the expression.
    n = len(tokens)
    nested = 0
    k = q + 1
    colon = None
    while k < n:
        t = tokens[k].text
        if t in OPEN and k in partner:
            k = partner[k] + 1
            continue
        if t in CLOSE or t == ";":
            return None
        if t == "?":
            nested += 1
        elif t == ":":
            if nested == 0:
                colon = k
                break
            nested -= 1
        k += 1
    if colon is None:
        return None
    k = colon + 1
    nested = 0
    while k < n:
        t = tokens[k].text
        if t in OPEN and k in partner:
            k = partner[k] + 1
            continue
        if t in CLOSE or t in (";", ","):
            break
        if t == "?":
            nested += 1
        elif t == ":":
            if nested == 0:
                break
            nested -= 1
        k += 1
    return start, k


def find_hits(tokens):
    """(line, what) for every co_await in a place g++ 12 gets wrong."""
    partner = match_brackets(tokens)
    hits = {}
    for k, t in enumerate(tokens):
        if t.text in HEAD_KEYWORDS:
            j = k + 1
            if t.text == "if":
                if j < len(tokens) and tokens[j].text == "constexpr":
                    j += 1
                elif j < len(tokens) and tokens[j].text in ("!", "consteval"):
                    continue  # if consteval { ... } has no condition
            if j < len(tokens) and tokens[j].text == "(" and j in partner:
                for a in awaits_in(tokens, partner, j + 1, partner[j]):
                    hits.setdefault(a, f"co_await in the head of '{t.text}'")
        elif t.text == "?":
            extent = ternary_extent(tokens, partner, k)
            if extent:
                for a in awaits_in(tokens, partner, *extent):
                    hits.setdefault(a, "co_await in an operand of '?:'")
    return sorted((tokens[a].line, what) for a, what in hits.items())


def check_text(src):
    tokens, macros = tokenize(src)
    found = find_hits(tokens)
    for body in macros:
        found += find_hits(body)
    return sorted(found)


# Known shapes: every bad sample must be found (on the lines given), every
# good one passed.
SAMPLES = [
    # (name, code, lines that must be reported)
    ("if", "if (co_await f()) x();", [1]),
    ("while", "while (!co_await f()) {}", [1]),
    ("switch", "switch (co_await f()) {}", [1]),
    ("for condition", "for (int i = 0; co_await more(i); ++i) {}", [1]),
    ("for increment", "for (int i = 0; i < n; i += co_await step()) {}", [1]),
    ("range for", "for (auto& x : co_await list()) use(x);", [1]),
    ("if with initialiser", "if (auto r = co_await f(); r) {}", [1]),
    ("if constexpr", "if constexpr (co_await f()) {}", [1]),
    ("nested parentheses", "if (f(a, (co_await b))) {}", [1]),
    ("braced initialiser", "if (check(Item{co_await b})) {}", [1]),
    ("condition over lines", "if (ready &&\n    other(x,\n          co_await b)) {\n}", [3]),
    ("do while", "do {\n  step();\n} while (co_await more());", [3]),
    ("?: first branch", "auto x = c ? co_await a() : b;", [1]),
    ("?: second branch", "auto x = c ? a : co_await b();", [1]),
    ("?: second branch in parentheses", "auto x = c ? a : (co_await b());", [1]),
    ("?: over lines", "return ok\n    ? value\n    : co_await fallback();", [3]),
    ("nested ?:", "auto x = c ? a : d ? co_await b() : e;", [1]),
    ("?: inside a call", "use(c ? co_await a() : 0, 1);", [1]),
    ("in a macro body", "#define PICK(c) ((c) ? co_await a() : b)\nint y;", [1]),
    ("comment before the head", "/* if ( */ if (co_await f()) {}", [1]),
    ("lambda body holds a head", "auto l = [&]() -> awaitable<void> {\n  if (co_await f()) {}\n};", [2]),
    # good
    ("awaited into a local", "auto r = co_await f();\nif (r) x();", []),
    ("body of the if", "if (r) {\n  co_await f();\n}", []),
    ("body of a for", "for (auto& x : xs) co_await send(x);", []),
    ("while body on the next line", "while (more)\n  co_await step();", []),
    ("lambda body in a condition", "if (any_of(v, [&](int x) { return x > 0; })) co_await f();", []),
    ("coroutine lambda in a condition",
     "if (spawn([&]() -> awaitable<void> { co_await f(); })) {}", []),
    ("lambda with captures only", "if (run([&] { co_await f(); })) {}", []),
    ("mutable noexcept lambda", "if (run([x]() mutable noexcept { co_await f(); })) {}", []),
    ("lambda in a ?: branch", "auto f = c ? std::function<awaitable<void>()>([&]() -> awaitable<void> { co_await a(); }) : g;", []),
    ("ternary before the await", "auto x = c ? a : b;\nco_await f(x);", []),
    ("await assigned, ternary after", "x = co_await f(), y = c ? a : b;", []),
    ("block before a ternary", "while (x) { co_await f(); }\nok ? a() : b();", []),
    ("ternary ends at the comma", "call(c ? a : b, co_await f());", []),
    ("ternary ends at the parenthesis", "call((c ? a : b), co_await f());", []),
    ("?: condition operand", "auto x = (co_await f()) ? a : b;", [1]),
    ("?: condition after return", "return co_await ready() ? a : b;", [1]),
    ("in a comment", "// if (co_await f())\n/* c ? co_await a : b */", []),
    ("in a string", "log(\"if (co_await x)\");\nlog(R\"x(c ? co_await a : b)x\");", []),
    ("char and digit separators", "int n = 1'000'000; char q = '?'; char p = '(';\nco_await f(n);", []),
    ("identifier only like a keyword", "if_ready(co_await f());\nwhile_x = co_await g();", []),
    ("case label colon", "switch (x) { case 1: co_await f(); break; }", []),
    ("preprocessor if", "#if defined(X) && (X ? 1 : 0)\n#endif\nco_await f();", []),
    ("if consteval", "if consteval { co_await f(); }", []),
]


def self_test():
    failures = 0
    for name, code, want in SAMPLES:
        got = [line for line, _ in check_text(code)]
        if got != want:
            print(f"self-test FAIL {name}: reported lines {got}, expected {want}")
            failures += 1
    return failures


def source_files(root):
    for top in SOURCE_DIRS:
        base = os.path.join(root, top)
        for d, subdirs, files in os.walk(base):
            subdirs[:] = sorted(s for s in subdirs if s != "corpus")
            for f in sorted(files):
                if f.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(d, f)


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip())
        return 2
    failures = self_test()
    if failures:
        print(f"self-test: {failures} of {len(SAMPLES)} samples judged wrongly")
        return 1
    print(f"self-test: {len(SAMPLES)} samples judged rightly")
    if argv[1] == "--self-test":
        return 0
    root = argv[1]
    hits = []
    count = 0
    for path in source_files(root):
        count += 1
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for line, what in check_text(text):
            hits.append(f"{os.path.relpath(path, root)}:{line}: {what}")
    if hits:
        print("co_await inside a condition (await into a local first):")
        print("\n".join(hits))
        return 1
    print(f"{count} files checked, no co_await in a condition")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
