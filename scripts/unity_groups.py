#!/usr/bin/env python3
"""Puts a module's sources into compile batches whose files share no file-scope name.

A batch is one translation unit that includes several source files, so what one file declares
at file scope (a helper in an anonymous namespace, a constant, a type, a macro) is seen by the
files after it. Two definitions of one name are a compile error; worse, two functions of one
name with other parameters become one overload set and a call can quietly reach the other
file's function. This script reads the names each file defines at file scope and fills batches
greedily so that no two files of a batch define the same name. A file that must come first in
its translation unit (a #define or #pragma before its includes, a file-scope "using namespace", a
"#pragma GCC optimize" or "target" that would hold for the files after it) gets no batch and
compiles alone.

It reads text, not a syntax tree: a name is taken from a line that starts in the first column
(a function's "name(", a variable's "name =", "name{" or "name;", a type's "struct name", an alias,
a macro). Reading too many names only makes more batches.

Usage:
  unity_groups.py SIZE IN_FILE OUT_FILE
      IN_FILE holds one module a line: its name, then its sources, separated by "|"; OUT_FILE
      gets one "module|source|group" line a source (group empty: compiled alone)
  unity_groups.py --check OUT_FILE
      re-reads the sources of a written OUT_FILE and prints each name two files of one group
      define (a source changed since CMake last ran); status 1 when it printed any.
"""
import collections
import re
import sys

FUNC = re.compile(r'^(?:(?:static|inline|constexpr|consteval|template *<[^>]*>|\[\[[^\]]*\]\]) +)*'
                  r'[A-Za-z_][\w:<>,*&+\-\[\] ]*?[*& ]\**([A-Za-z_]\w*)\s*\(')
BARE_FUNC = re.compile(r'^([a-z_]\w*)\s*\(')
VAR = re.compile(r'^(?:(?:static|inline|constexpr|constinit|const|thread_local|volatile|'
                 r'alignas\([^)]*\)) +)*[A-Za-z_][\w:<>,*&+\-\[\] ]*?[*& ]\**([A-Za-z_]\w*)\s*'
                 r'(?:\[[^\]]*\])*\s*(?:=|\{|;)')
TYPE = re.compile(r'^(?:template *<[^>]*> *)?(?:struct|class|union|enum(?: +class| +struct)?) +'
                  r'(?:\[\[[^\]]*\]\] +)?([A-Za-z_]\w*)(?!\s*;)')
ALIAS = re.compile(r'^(?:template *<[^>]*> *)?using +(?:[\w:]*::)?([A-Za-z_]\w*) *[=;]')
TYPEDEF = re.compile(r'^typedef\b.*?\b([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*;')
ATTRIBUTE = re.compile(r'__attribute__\s*\(\((?:[^()]|\([^()]*\))*\)\)\s*')
DEFINE = re.compile(r'^#\s*define +([A-Za-z_]\w*)')
SKIP = (' ', '\t', '}', '/', '*', 'namespace', 'extern "C"', 'return', 'using namespace', '#')
KEYWORDS = {'operator', 'if', 'for', 'while', 'switch', 'sizeof', 'decltype', 'static_assert',
            'alignof', 'noexcept', 'defined'}


def file_names(path):
    """The names a source defines at file scope, or None when it must compile alone."""
    names = set()
    seen_include = False
    in_comment = False
    with open(path, encoding='utf-8', errors='replace') as f:
        for line in f:
            if in_comment:
                if '*/' in line:
                    in_comment = False
                continue
            if line.startswith('/*') and '*/' not in line:
                in_comment = True
                continue
            if line.startswith('#'):
                if re.match(r'#\s*include\b', line):
                    seen_include = True
                elif re.match(r'#\s*(define|pragma)\b', line) and not seen_include:
                    return None
                elif re.match(r'#\s*pragma\s+GCC\s+(optimize|target|push_options)\b', line):
                    return None  # it would hold for the files after it
                m = DEFINE.match(line)
                if m:
                    names.add(m.group(1))
                continue
            if line.startswith('using namespace'):
                return None
            if line.startswith(SKIP):
                continue
            line = ATTRIBUTE.sub('', line)
            for rx in (ALIAS, TYPEDEF, TYPE, FUNC, VAR, BARE_FUNC):
                m = rx.match(line)
                if m and m.group(1) not in KEYWORDS:
                    names.add(m.group(1))
    return names


def make_groups(size, sources):
    groups = []  # [names, files]
    out = []
    for src in sources:
        names = file_names(src)
        if names is None:
            out.append((src, ''))
            continue
        for i, (gnames, files) in enumerate(groups):
            if len(files) < size and not (gnames & names):
                gnames |= names
                files.append(src)
                out.append((src, str(i)))
                break
        else:
            groups.append([set(names), [src]])
            out.append((src, str(len(groups) - 1)))
    return out


def check(out_file):
    found = 0
    members = collections.defaultdict(list)
    with open(out_file, encoding='utf-8') as f:
        for line in f:
            module, src, group = line.rstrip('\n').split('|')
            if group:
                members[(module, group)].append(src)
    for (module, group), files in sorted(members.items()):
        where = collections.defaultdict(list)
        for src in files:
            for name in file_names(src) or ():
                where[name].append(src.rsplit('/', 1)[-1])
        for name, fs in sorted(where.items()):
            if len(fs) > 1:
                print(f'{module} batch {group}: {name}: {", ".join(fs)} (run cmake again)')
                found += 1
    return 1 if found else 0


def main(argv):
    if len(argv) == 3 and argv[1] == '--check':
        return check(argv[2])
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    size = int(argv[1])
    with open(argv[2], encoding='utf-8') as f:
        modules = [l.rstrip('\n').split('|') for l in f if l.strip()]
    with open(argv[3], 'w', encoding='utf-8') as f:
        for module, *sources in modules:
            for src, group in make_groups(size, sources):
                f.write(f'{module}|{src}|{group}\n')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
