#!/usr/bin/env python3
"""Checks that every folder of the tree includes only the folders below it.

    check_layers.py [--root DIR] [--table FILE] [--print]

The table (layers.txt at the root unless --table names another) has one row per folder:

    core: base platform include layout logging archive housekeeping cloud
    core tests: tests/support

The first form names the folders that the folder's files may include besides its own; the
second names what its tests add (files named *_test.cpp and files in a testing/ folder). A
line that starts with blanks goes on with the row above it. A folder may be nested
(platform/uikit) or a single file; a file belongs to the longest folder of the table that
holds it.

Every #include of every C++ file under the root is resolved as the compiler resolves it with
the project's include roots: beside the including file (for "..." only), then from the root,
then from each folder of the table ("tarsek/errors.h" is include/tarsek/errors.h). An
include that resolves to no file of the tree (a system or generated header) is not checked.
Folders holding a CMakeCache.txt (build folders), hidden folders and node_modules are not
read.

Fails, with one line per offence, when a file includes a folder its row does not name, when a
file lies in no folder of the table, when a row names a folder that is not there, when the
rows let two folders include each other through any chain, or when a row of tests names a
folder that lies above its own (the folders under tests/, which hold only test code, may
serve the tests of any folder). --print lists the includes found between folders instead,
one row per folder, in the table's form.
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


class TableError(Exception):
    pass


def read_table(path):
    """Returns ({folder: set of folders}, {folder: set of folders for its tests}, order)."""
    product, tests, order = {}, {}, []
    with open(path, encoding="utf-8") as table:
        rows_read, last = [], None
        for number, raw in enumerate(table, 1):
            line = raw.split("#", 1)[0].rstrip()
            if not line.strip():
                continue
            if line[0].isspace():
                if last is None:
                    raise TableError(f"{path}:{number}: a line goes on with no row above it")
                last[1].extend(line.split())
                continue
            last = (number, [line.strip()])
            rows_read.append(last)
    for number, pieces in rows_read:
        line = " ".join(pieces)
        if ":" not in line:
            raise TableError(f"{path}:{number}: a row is 'folder: folders...'")
        key, _, rest = line.partition(":")
        words = key.split()
        folders = set(rest.split())
        if len(words) == 1:
            rows = product
        elif len(words) == 2 and words[1] == "tests":
            rows = tests
        else:
            raise TableError(f"{path}:{number}: '{key}' is neither 'folder' nor 'folder tests'")
        folder = words[0].strip("/")
        if folder in rows:
            raise TableError(f"{path}:{number}: '{key}' has a row already")
        rows[folder] = folders
        if folder not in order:
            order.append(folder)
    for rows in (product, tests):
        for folder, allowed in rows.items():
            unknown = sorted(allowed - set(order))
            if unknown:
                raise TableError(f"{path}: '{folder}' names folders without a row: "
                                 + " ".join(unknown))
    for folder in tests:
        if folder not in product:
            raise TableError(f"{path}: '{folder} tests' has no row '{folder}'")
    return product, tests, order


def folder_of(relative, folders):
    """The longest folder of the table that holds `relative`, or None."""
    best = None
    for folder in folders:
        if relative == folder or relative.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def is_test(relative):
    parts = relative.split("/")
    return parts[-1].endswith("_test.cpp") or "testing" in parts[:-1]


def is_test_folder(folder):
    """The folders under tests/ hold only test code: the support and fakes of every test."""
    return folder == "tests" or folder.startswith("tests/")


def source_files(root):
    for directory, subdirectories, names in os.walk(root):
        if directory != root and "CMakeCache.txt" in names:
            subdirectories[:] = []
            continue
        subdirectories[:] = sorted(d for d in subdirectories
                                   if not d.startswith(".") and d != "node_modules")
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")


def resolve(root, relative, written, quoted, folders):
    """The tree's file that `#include "written"` (or <written>) in `relative` names, relative
    to the root."""
    bases = ([os.path.dirname(relative)] if quoted else []) + [""] + list(folders)
    for base in bases:
        candidate = os.path.normpath(os.path.join(base, written)).replace(os.sep, "/")
        if candidate.startswith("../"):
            continue
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def includes_between_folders(root, folders):
    """Yields (file, line number, written, file's folder, included folder) for each include
    that crosses folders; a file in no folder yields its folder as None once."""
    for relative in source_files(root):
        own = folder_of(relative, folders)
        if own is None:
            yield relative, 0, None, None, None
            continue
        with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                quoted = match.group(1) is not None
                written = match.group(1) if quoted else match.group(2)
                target = resolve(root, relative, written, quoted, folders)
                if target is None:
                    continue
                other = folder_of(target, folders)
                if other is not None and other != own:
                    yield relative, number, written, own, other


def reaches(product, start):
    """Every folder that `start` includes directly or through others."""
    seen, stack = set(), list(product.get(start, ()))
    while stack:
        folder = stack.pop()
        if folder not in seen:
            seen.add(folder)
            stack.extend(product.get(folder, ()))
    return seen


def table_problems(product, tests):
    problems = []
    for folder in product:
        if folder in reaches(product, folder):
            problems.append(f"layers: the rows let '{folder}' include itself through others "
                            "(the folders must form layers)")
    for folder, allowed in tests.items():
        for other in sorted(allowed):
            if is_test_folder(other):
                continue
            if folder in reaches(product, other) or other == folder:
                problems.append(f"layers: '{folder} tests' names '{other}', which lies above "
                                f"'{folder}'")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("--table")
    parser.add_argument("--print", action="store_true", dest="print_found")
    arguments = parser.parse_args()
    root = os.path.abspath(arguments.root)
    table = arguments.table or os.path.join(root, "layers.txt")
    try:
        product, tests, order = read_table(table)
    except (OSError, TableError) as error:
        print(f"layers: {error}", file=sys.stderr)
        return 2

    found_product = {folder: set() for folder in order}
    found_tests = {folder: set() for folder in order}
    problems = table_problems(product, tests)
    for folder in order:
        if not os.path.exists(os.path.join(root, folder)):
            problems.append(f"layers: the row '{folder}' names nothing in the tree")
    for relative, number, written, own, other in includes_between_folders(root, order):
        if own is None:
            problems.append(f"{relative}: lies in no folder of {os.path.basename(table)}")
            continue
        test = is_test(relative)
        (found_tests if test else found_product)[own].add(other)
        allowed = product.get(own, set()) | (tests.get(own, set()) if test else set())
        if other not in allowed:
            kind = f"'{own} tests'" if test else f"'{own}'"
            problems.append(f'{relative}:{number}: includes "{written}" of \'{other}\', which '
                            f"the row {kind} does not name")

    if arguments.print_found:
        for folder in order:
            print(f"{folder}: {' '.join(sorted(found_product[folder]))}".rstrip())
            extra = found_tests[folder] - found_product[folder]
            if extra:
                print(f"{folder} tests: {' '.join(sorted(extra))}")
        return 0
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"layers: {len(problems)} include(s) or row(s) break the layers of "
              f"{os.path.basename(table)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
