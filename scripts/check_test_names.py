#!/usr/bin/env python3
"""Lists the file-scope functions that two source files of one test program both define.

A test program's sources compile in batches, several files to one translation unit (the
QV_TEST_UNITY_BATCH setting). Two files that both define a struct or a variable of one name
then fail to build, but two functions of one name with different parameters become one
overload set, and a call in one file can quietly reach the other file's function. This check
reads each program's sources and prints "program: name: file, file" for each function name that
more than one of them defines at file scope; it ends with status 1 when it printed any.

It reads text, not a syntax tree: a definition is a line that starts in the first column with
a return type and "name(" (test macros, preprocessor lines, comments, using and namespace lines
are skipped).

Usage: check_test_names.py LIST_FILE
LIST_FILE holds one test program a line: its name, then its sources, separated by "|".
"""
import collections
import os
import re
import sys

DEF = re.compile(r'^(?:(?:static|inline|constexpr|template *<[^>]*>) +)*'
                 r'[A-Za-z_][\w:<>,*& ]*?[*& ]([a-z_][A-Za-z0-9_]*)\s*\(')
SKIP = ('TEST', ' ', '\t', '}', '#', '/', 'using', 'namespace', 'return')


def defined_names(path):
    names = set()
    with open(path, encoding='utf-8', errors='replace') as f:
        for line in f:
            if line.startswith(SKIP):
                continue
            m = DEF.match(line)
            if m and m.group(1) != 'main':
                names.add(m.group(1))
    return names


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    found = 0
    with open(sys.argv[1], encoding='utf-8') as f:
        programs = [l.rstrip('\n').split('|') for l in f if l.strip()]
    for prog, *sources in programs:
        where = collections.defaultdict(list)
        for src in sources:
            for name in defined_names(src):
                where[name].append(os.path.basename(src))
        for name, files in sorted(where.items()):
            if len(files) > 1:
                print(f'{prog}: {name}: {", ".join(sorted(files))}')
                found += 1
    if found:
        print(f'{found} function name(s) defined by more than one file of a test program')
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
