#!/usr/bin/env python3
"""Independent matcher of the service's JSON-path language, for tests.

Reads a JSON array of cases {"doc": <JSON text>, "path": <query>, "limit": <n>} from the file
named by its argument (standard input without one) and writes a JSON array with, for each case, the list of matched values (at most limit,
JSON nulls included) in walk order, or null when the query does not parse. Written from the
language's description with the standard library only (json, re), so that a test compares the
filter with a second reading of the same rules rather than with its own output.
"""
import json
import re
import sys

OPS = ["<=", ">=", "!=", "&&", "||", ".", "[", "]", "(", ")", ",", "$", "@", "<", ">", "=",
       "~", "!", "*"]
SIMPLE = {"a": "\a", "b": "\b", "e": "\x1b", "f": "\f", "n": "\n", "r": "\r", "t": "\t",
          "v": "\v"}


class Bad(Exception):
    pass


def quoted(s, i, delim, keep_unknown):
    out = []
    while True:
        if i >= len(s):
            raise Bad()
        c = s[i]
        if c == delim:
            return "".join(out), i + 1
        if c != "\\":
            out.append(c)
            i += 1
            continue
        e = s[i + 1]
        i += 2
        if e in SIMPLE:
            out.append(SIMPLE[e])
        elif e in "xu":
            n = 2 if e == "x" else 4
            out.append(chr(int(s[i:i + n], 16)))
            i += n
        elif e in "01234567":
            j = i
            while j < len(s) and j < i + 2 and s[j] in "01234567":
                j += 1
            out.append(chr(int(s[i - 1:j], 8)))
            i = j
        else:
            out.append(("\\" if keep_unknown else "") + e)


def tokens(s):
    i = 0
    out = []
    while i < len(s):
        if s[i] in " \t\n":
            i += 1
            continue
        for op in OPS:
            if s.startswith(op, i):
                out.append((op, None))
                i += len(op)
                break
        else:
            c = s[i]
            if c == "/":
                text, i = quoted(s, i + 1, "/", True)
                flags = set()
                while i < len(s) and s[i] in "ise":
                    flags.add(s[i])
                    i += 1
                out.append(("re", (text, flags)))
            elif c in "'\"":
                text, i = quoted(s, i + 1, c, False)
                out.append(("str", text))
            elif c == "_" or c.isalpha():
                m = re.match(r"[A-Za-z0-9_]+", s[i:])
                word = m.group(0)
                i += len(word)
                if word in ("true", "false"):
                    out.append(("bool", word == "true"))
                else:
                    out.append(("label", word))
            elif c == "-" or c.isdigit():
                m = re.match(r"-?[0-9]+", s[i:])
                i += len(m.group(0))
                out.append(("num", int(m.group(0))))
            else:
                raise Bad()
    out.append(("end", None))
    return out


class Parser:
    def __init__(self, toks):
        self.t = toks
        self.i = 0

    def peek(self):
        return self.t[self.i][0]

    def take(self, kind=None):
        k, v = self.t[self.i]
        if kind is not None and k != kind:
            raise Bad()
        self.i += 1
        return v

    def query(self):
        if self.peek() == "label":
            self.take()
            self.take("=")
        if self.peek() not in ("$", "@"):
            raise Bad()
        p = self.path()
        self.take("end")
        return p

    def path(self):
        start = self.t[self.i][0]
        self.take()
        segs = []
        while self.peek() in (".", "["):
            opener = self.peek()
            self.take()
            if opener == ".":
                k = self.peek()
                if k == "label":
                    segs.append(("name", self.take()))
                elif k == "*":
                    self.take()
                    segs.append(("*", None))
                else:
                    raise Bad()
            else:
                items = [self.alt()]
                while self.peek() == ",":
                    self.take()
                    items.append(self.alt())
                self.take("]")
                segs.append(items[0] if len(items) == 1 else ("union", items))
        return ("path", (start, segs))

    def chain(self, sep, kind, item):
        items = [item()]
        while self.peek() == sep:
            self.take()
            items.append(item())
        return items[0] if len(items) == 1 else (kind, items)

    def alt(self):
        return self.chain("||", "or", self.term)

    def term(self):
        return self.chain("&&", "and", self.cmp)

    def cmp(self):
        left = self.operand()
        if self.peek() in ("=", "!=", "<", "<=", ">", ">=", "~"):
            op = self.t[self.i][0]
            self.take()
            return ("cmp", (op, left, self.operand()))
        return left

    def operand(self):
        k, v = self.t[self.i]
        if k in ("bool", "num", "str", "re", "*"):
            self.take()
            return (k, v)
        if k == "(":
            self.take()
            a = self.alt()
            self.take(")")
            return a
        if k == "!":
            self.take()
            return ("not", self.operand())
        if k in ("$", "@"):
            return self.path()
        raise Bad()


def walk(root, v, segs, out, limit):
    if len(out) >= limit:
        return
    if not segs:
        out.append(v)
        return
    seg, rest = segs[0], segs[1:]
    if seg[0] in ("name", "str"):
        if isinstance(v, dict) and seg[1] in v:
            walk(root, v[seg[1]], rest, out, limit)
        return
    if seg[0] == "num":
        if isinstance(v, list):
            i = seg[1] + len(v) if seg[1] < 0 else seg[1]
            if 0 <= i < len(v):
                walk(root, v[i], rest, out, limit)
        return
    if isinstance(v, dict):
        cands = [(val, -1, key) for key, val in v.items()]
    elif isinstance(v, list):
        cands = [(val, i, None) for i, val in enumerate(v)]
    else:
        cands = []
    for val, idx, name in cands:
        if len(out) >= limit:
            return
        if holds(root, seg, val, idx, name):
            walk(root, val, rest, out, limit)


def first(root, node, cur):
    start, segs = node[1]
    out = []
    walk(root, root if start == "$" else cur, segs, out, 1)
    return out


def value_of(root, node, cur):
    """(kind, value) of one side of a comparison; kind None when it cannot be compared."""
    k = node[0]
    if k in ("num", "str", "bool", "re"):
        return k, node[1]
    if k == "path":
        found = first(root, node, cur)
        if found:
            v = found[0]
            if isinstance(v, bool):
                return "bool", v
            if isinstance(v, int):
                return "num", v
            if isinstance(v, str):
                return "str", v
    return None, None


def as_text(kind, v):
    if kind == "num":
        return str(v)
    if kind == "str":
        return v
    if kind == "bool":
        return "true" if v else "false"
    return None


def rx(pattern, flags, subject):
    f = re.IGNORECASE if "i" in flags else 0
    f |= 0 if "s" in flags else re.MULTILINE
    try:
        return re.search(pattern, subject, f) is not None
    except re.error:  # a pattern that does not compile does not hold
        return False


def holds(root, node, val, idx, name):
    k = node[0]
    if k == "and":
        return all(holds(root, n, val, idx, name) for n in node[1])
    if k in ("or", "union"):
        return any(holds(root, n, val, idx, name) for n in node[1])
    if k == "not":
        return not holds(root, node[1], val, idx, name)
    if k == "*":
        return True
    if k == "num":
        return idx >= 0 and idx == node[1]
    if k == "str":
        return name is not None and name == node[1]
    if k == "path":
        return bool(first(root, node, val))
    if k == "cmp":
        op, left, right = node[1]
        lk, lv = value_of(root, left, val)
        rk, rv = value_of(root, right, val)
        if op == "~":
            if lk == "re":
                subj = as_text(rk, rv)
                return subj is not None and rx(lv[0], lv[1], subj)
            subj = as_text(lk, lv)
            if subj is None:
                return False
            if rk == "re":
                return rx(rv[0], rv[1], subj)
            pat = as_text(rk, rv)
            return pat is not None and rx(pat, set(), subj)
        if lk is None or lk != rk or lk == "re":
            return False
        if lk == "bool":
            lv, rv = int(lv), int(rv)
        return {"=": lv == rv, "!=": lv != rv, "<": lv < rv, "<=": lv <= rv, ">": lv > rv,
                ">=": lv >= rv}[op]
    return False


def run(case):
    try:
        tree = Parser(tokens(case["path"])).query()
    except (Bad, IndexError, ValueError):
        return None
    doc = json.loads(case["doc"])
    out = []
    walk(doc, doc, tree[1][1], out, case["limit"])
    return out


def main():
    if len(sys.argv) > 1:
        with open(sys.argv[1], encoding="utf-8") as f:
            cases = json.load(f)
    else:
        cases = json.load(sys.stdin)
    json.dump([run(c) for c in cases], sys.stdout)


if __name__ == "__main__":
    main()
