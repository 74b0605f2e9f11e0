#!/usr/bin/env python3
"""The layers check on small crafted trees, each made in a temporary folder."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")

TABLE = """\
# ground first
low:
low tests: tests/support
include: low
mid: low
  include  # a row may go on over lines
mid tests: tests/support
high: low mid
tests/support: low
"""

# A tree that keeps to TABLE: every kind of include the check resolves, none crossing upward.
GOOD_TREE = {
    "low/a.h": '#pragma once\n#include "low/b.h"\n#include <vector>\n',
    "low/b.h": "#pragma once\n",
    "low/a_test.cpp": '#include "tests/support/help.h"\n#include "low/a.h"\n',
    "include/api/values.h": '#include "low/a.h"\n',
    # Beside the file comes first: this is include/api/values.h, not high/values.h.
    "include/api/more.h": '#include "values.h"\n',
    "high/values.h": "#pragma once\n",
    "mid/m.h": '#include "api/values.h"\n#include "beside.h"\n#include "generated/config.h"\n',
    "mid/beside.h": "#pragma once\n",
    "mid/testing/fixture.h": '#include "tests/support/help.h"\n',
    "high/h.cpp": '#include "mid/m.h"\n  #  include "low/a.h"\n',
    "tests/support/help.h": '#include "low/b.h"\n',
    # A build folder and hidden folders are not read.
    "build/CMakeCache.txt": "",
    "build/gen/bad.cpp": '#include "high/h.cpp"\n',
    ".git/hooks/bad.h": '#include "high/h.cpp"\n',
}


def run_check(tree, table=TABLE):
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as out:
                out.write(text)
        with open(os.path.join(root, "layers.txt"), "w", encoding="utf-8") as out:
            out.write(table)
        done = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True,
                              text=True, check=False)
        return done.returncode, done.stderr.splitlines()


class LayersCheckTest(unittest.TestCase):
    def test_a_tree_that_keeps_to_its_table_passes(self):
        self.assertEqual(run_check(GOOD_TREE), (0, []))

    def test_each_include_that_breaks_a_row_fails_with_its_own_line(self):
        cases = [
            # (file, text, the line expected)
            ("low/c.h", '#include "mid/m.h"\n',
             "low/c.h:1: includes \"mid/m.h\" of 'mid', which the row 'low' does not name"),
            ("low/e.cpp", "#include <mid/m.h>\n",
             "low/e.cpp:1: includes \"mid/m.h\" of 'mid', which the row 'low' does not name"),
            ("low/d.cpp", '\n#include "api/values.h"\n',
             "low/d.cpp:2: includes \"api/values.h\" of 'include', which the row 'low' does "
             "not name"),
            # What the tests' row names is the tests' only.
            ("mid/n.cpp", '#include "tests/support/help.h"\n',
             "mid/n.cpp:1: includes \"tests/support/help.h\" of 'tests/support', which the row "
             "'mid' does not name"),
            ("mid/n_test.cpp", '#include "high/h.cpp"\n',
             "mid/n_test.cpp:1: includes \"high/h.cpp\" of 'high', which the row 'mid tests' "
             "does not name"),
            # An include beside the file resolves before the root does.
            ("include/api/other.h", '#include "../../high/h.cpp"\n',
             "include/api/other.h:1: includes \"../../high/h.cpp\" of 'high', which the row "
             "'include' does not name"),
            ("stray/s.cpp", '#include "low/a.h"\n', "stray/s.cpp: lies in no folder of layers.txt"),
        ]
        for path, text, line in cases:
            with self.subTest(path=path):
                tree = dict(GOOD_TREE)
                tree[path] = text
                code, lines = run_check(tree)
                self.assertEqual(code, 1)
                self.assertEqual(lines[:-1], [line])
                self.assertIn("1 include(s) or row(s) break the layers", lines[-1])

    def test_a_table_that_is_no_layering_fails(self):
        cases = [
            ("low: high\n", "layers: the rows let 'low' include itself through others"),
            ("low tests: mid\n", "layers: 'low tests' names 'mid', which lies above 'low'"),
            ("gone: low\n", "layers: the row 'gone' names nothing in the tree"),
        ]
        for change, line in cases:
            with self.subTest(change=change):
                first = change.split(":")[0] + ":"
                table = "".join(row for row in TABLE.splitlines(True)
                                if not row.startswith(first)) + change
                code, lines = run_check(GOOD_TREE, table)
                self.assertEqual(code, 1)
                self.assertTrue(any(row.startswith(line) for row in lines), lines)

    def test_a_table_it_cannot_read_stops_the_check(self):
        tables = ("low high\n", "low: nowhere\n", "low:\nlow:\n", "low extra words:\n",
                  "  low:\n")
        for table in tables:
            with self.subTest(table=table):
                code, lines = run_check(GOOD_TREE, table)
                self.assertEqual(code, 2)
                self.assertEqual(len(lines), 1)


if __name__ == "__main__":
    unittest.main()
