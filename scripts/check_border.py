#!/usr/bin/env python3
"""Lists the functions with the system's names whose bodies allocate through std types outside
the exception border.

A function with a system name (a free function at global scope whose name has the form
prefix_rest, as every function of the system's interface has) must not let an exception out: where
its body builds with std containers, texts or owners that allocate, that code runs inside
pl_border (libpal/env/pl_border.h). This check reads the sources, finds those functions and, in
each, the first use of an allocating std facility that comes before the body's first pl_border
call; it prints "path:line: name: what" for each such function and ends with status 1 when it
printed any, 0 otherwise.

It reads text, not a syntax tree: comments, string and character literals and preprocessor lines
are blanked first; a function is recognised by "name(...)" followed by "{" outside namespaces
(anonymous or named), classes and structs (an extern "C" block is no namespace), and not declared
static. Allocating std facilities are the std container, text and
stream types, std::make_unique / make_shared / to_string / function, a plain new, and the growing
member calls (push_back, emplace..., insert, resize, reserve, append, assign) on any object.

Functions whose parameters include a request of the service's dispatcher (sd_call&) are its
operations, and those that take an "ioctl2" sub-command's call (sd_x2&) run inside one of them:
the dispatcher runs both inside its border, so they are not listed.

Usage: check_border.py DIR...
"""
import os
import re
import sys

ALLOC = re.compile(
    r"\bstd::(?:string|vector|map|unordered_map|set|unordered_set|deque|list|multimap|"
    r"ostringstream|stringstream|istringstream|function|make_unique|make_shared|to_string|"
    r"basic_string|u8string|wstring|queue|priority_queue)\b"
    r"|(?<![\w:])new\s+(?!\(std::nothrow\))[A-Za-z_]"
    r"|\.(?:push_back|emplace_back|emplace|insert|resize|reserve|append|assign|push_front)\s*\(")
# After a std type: an empty declaration ("std::vector<int> v;", "std::string a, b;") or a
# reference or pointer ("const std::string& s") allocates nothing.
NO_ALLOC_AFTER = re.compile(
    r"\s*(?:<(?:[^<>;{}]|<[^<>;{}]*>)*>)?\s*(?:[&*]|\w+(?:\s*,\s*\w+)*\s*;)")
BORDER = re.compile(r"\bpl_border(?:_void|_open)?\s*[<(]")
SYSTEM_NAME = re.compile(r"^[a-z][a-z0-9]*_[a-z0-9_]+$")
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "catch", "defined"}


LITERAL = re.compile(r"//[^\n]*|/\*.*?\*/|R\"([^(\s]*)\(.*?\)\1\"|\"(?:\\.|[^\"\\\n])*\""
                     r"|(?<![\w])'(?:\\.|[^'\\\n])*'", re.S)
QUALIFIER_WORDS = {"const", "noexcept", "override", "final", "&", "&&"}


def only_qualifiers(tail):
    """True when what follows a parameter list is only qualifiers, annotation macros and a
    trailing return type."""
    tail = re.sub(r"->.*$", "", tail, flags=re.S)
    tail = re.sub(r"\([^()]*\)", " ", tail)
    return all(t in QUALIFIER_WORDS or re.fullmatch(r"[A-Z_][A-Z0-9_]*", t) for t in tail.split())


# A preprocessor line with its continuations. Blanked too: otherwise the include lines above a
# file's first function would become the head of that function, which then goes unexamined.
DIRECTIVE = re.compile(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", re.M)


def spaces(m):
    return "".join(ch if ch == "\n" else " " for ch in m.group(0))


def blank(text):
    """Comments, literals and preprocessor lines replaced by spaces, lines kept."""
    return DIRECTIVE.sub(spaces, LITERAL.sub(spaces, text))


def function_name(head):
    """The name of the function a brace opens when head is its declaration, else None."""
    h = head.strip()
    if not h or h.startswith("#"):
        return None
    p = h.find("(")
    if p < 0:
        return None
    before = h[:p]
    if re.search(r"\b(?:class|struct|union|enum|namespace|return|typedef|using|static)\b", before) or \
            "=" in before or "[" in before:
        return None
    m = re.search(r"([A-Za-z_]\w*)\s*$", before)
    if not m or m.group(1) in KEYWORDS or before[:m.start()].rstrip().endswith("::"):
        return None
    # The parameter list closes where its parentheses balance; after it only qualifiers follow.
    depth = 0
    for i in range(p, len(h)):
        if h[i] == "(":
            depth += 1
        elif h[i] == ")":
            depth -= 1
            if depth == 0:
                return m.group(1) if only_qualifiers(h[i + 1:]) else None
    return None


def functions(text):
    """(name, start offset of the body, end offset of the body) of the global functions."""
    found = []
    kinds = []  # per open brace: "ns", "ns-anon", "extern" or "other"
    boundary = 0  # just after the last ';', '{' or '}' seen
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "{":
            head = text[boundary:i]
            h = head.strip()
            name = None
            if re.search(r"\bnamespace\b", h):
                kind = "ns"
            elif re.fullmatch(r'extern(?:\s+"\s*")?', h):  # extern "C", its text blanked
                kind = "extern"
            else:
                kind = "other"
                if all(k == "extern" for k in kinds):
                    name = function_name(head)
            if name is not None:
                d, j = 1, i + 1
                while j < n and d:
                    if text[j] == "{":
                        d += 1
                    elif text[j] == "}":
                        d -= 1
                    j += 1
                found.append((name, i, j))
                i = j
                boundary = j
                continue
            kinds.append(kind)
            boundary = i + 1
        elif c == "}":
            if kinds:
                kinds.pop()
            boundary = i + 1
        elif c == ";":
            boundary = i + 1
        i += 1
    return found


def scan(src_dir):
    hits = []
    for root, dirs, files in os.walk(src_dir):
        dirs.sort()
        for f in sorted(files):
            if not f.endswith(".cc") or f.endswith("_test.cc") or f.endswith("_fuzz.cc"):
                continue
            path = os.path.join(root, f)
            with open(path, encoding="utf-8", errors="replace") as fh:
                text = blank(fh.read())
            for name, start, end in functions(text):
                if not SYSTEM_NAME.match(name) or name == "main":
                    continue
                head = text[max(0, text.rfind(";", 0, start), text.rfind("}", 0, start)):start]
                if re.search(r"\bsd_(?:call|x2)\s*&", head):
                    continue
                body = text[start:end]
                b = BORDER.search(body)
                limit = b.start() if b else len(body)
                a = None
                for m in ALLOC.finditer(body, 0, limit):
                    if m.group(0).startswith("std::") and NO_ALLOC_AFTER.match(body, m.end()):
                        continue
                    a = m
                    break
                if a:
                    line = text.count("\n", 0, start + a.start()) + 1
                    rel = os.path.relpath(path)
                    hits.append((rel, line, name, a.group(0).strip()))
    return hits


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__)
        return 2
    hits = []
    for d in args:
        hits += scan(d)
    for rel, line, name, what in hits:
        print(f"{rel}:{line}: {name}: {what}")
    print(f"{len(hits)} function(s) allocate outside the border")
    return 1 if hits else 0


if __name__ == "__main__":
    sys.exit(main())
