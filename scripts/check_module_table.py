#!/usr/bin/env python3
"""Checks HACKING.md's module table against the modules CMake declares.

Every module of src/lib/CMakeLists.txt (qv_add_module) must have a row "| `name` | ..." in the
table of the section "## Modules, bottom up", the rows must come in the order the modules are declared (the reading order, bottom up),
and no row may name a module that does not exist. Rows whose first cell is not a bare module name
(the program's row, "`qvsd` (program)") are not compared.

Prints one line per fault and ends with status 1 when it printed any.

Usage: check_module_table.py MODULE_LIST HACKING_MD
MODULE_LIST holds one module name a line, in declaration order.
"""
import re
import sys

SECTION = '## Modules, bottom up'
ROW = re.compile(r'^\| `([a-z0-9_]+)` \|')


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-3], file=sys.stderr)
        return 2
    with open(argv[1], encoding='utf-8') as f:
        declared = [line.strip() for line in f if line.strip()]
    rows = []
    in_section = False
    with open(argv[2], encoding='utf-8') as f:
        for line in f:
            if line.startswith('## '):
                in_section = line.startswith(SECTION)
            elif in_section:
                m = ROW.match(line)
                if m:
                    rows.append(m.group(1))
    if not rows:
        print(f'{argv[2]}: no section "{SECTION}" with a module table')
        return 1
    faults = []
    for name in declared:
        if name not in rows:
            faults.append(f'{name}: a module with no row in the table')
    for name in rows:
        if name not in declared:
            faults.append(f'{name}: a row for no module')
    seen = set()
    for name in rows:
        if name in seen:
            faults.append(f'{name}: two rows')
        seen.add(name)
    listed = [n for n in rows if n in declared]
    wanted = [n for n in declared if n in listed]
    if listed != wanted:
        for got, want in zip(listed, wanted):
            if got != want:
                faults.append(f'{got}: its row comes before {want}, which is declared first')
                break
    for line in faults:
        print(line)
    if faults:
        print(f'{len(faults)} fault(s): the table in {argv[2]} follows src/lib/CMakeLists.txt')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
