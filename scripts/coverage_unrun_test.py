#!/usr/bin/env python3
"""The coverage list on a small report: which functions and branches it names, and which it
leaves to the compiler."""

import contextlib
import io
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import coverage_unrun  # noqa: E402

SOURCE = """\
int pick(int a, int b) {
  if (a > 0 && b > 0) return a;
  static const int k = a > 0 ? a : 0;
  std::string s = a ? "x" : "y";
  call(s);
  log("Cannot query for the rows if any");  // a message's words
  rows("SELECT 1 WHERE a = ? OR b = ?");
  log(a ? "for" : "if");
  return k;
}
"""


def branches(*counts, throw=()):
    return [{"count": c, "throw": i in throw} for i, c in enumerate(counts)]


def line(n, count, branch_list=(), **extra):
    return dict({"line_number": n, "count": count, "branches": list(branch_list)}, **extra)


def report(functions, lines):
    return {"files": [{"file": "lib/pick.cpp", "functions": functions, "lines": lines}]}


def fn(name, lineno, count):
    return {"name": name, "lineno": lineno, "execution_count": count}


class CoverageUnrunTest(unittest.TestCase):

    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        os.makedirs(os.path.join(self.root.name, "lib"))
        with open(os.path.join(self.root.name, "lib", "pick.cpp"), "w", encoding="utf-8") as f:
            f.write(SOURCE)

    def tearDown(self):
        self.root.cleanup()

    def unrun(self, functions, lines):
        return coverage_unrun.unrun(report(functions, lines), self.root.name)

    def test_functions_never_called_are_listed_and_their_lambdas_are_not(self):
        functions, _ = self.unrun([
            fn("pick(int, int)", 1, 3),
            fn("unused(int)", 9, 0),
            fn("unused(int)::{lambda()#1}::operator()() const", 10, 0),
            fn("apply<int>(int)", 12, 0),
            fn("apply<long>(long)", 12, 2),
            fn("name(std::__cxx11::basic_string<char, std::char_traits<char>, "
               "std::allocator<char> > const&)", 14, 0),
        ], [])
        self.assertEqual(functions, {"lib/pick.cpp": [
            (9, "unused(int)"), (14, "name(std::string const&)")]})

    def test_only_untaken_branches_of_run_lines_that_decide_something_are_listed(self):
        cases = [
            ("an untaken side of a condition", line(2, 4, branches(4, 0, 3, 1)), [(2, 1, 4)]),
            ("every side taken", line(2, 4, branches(1, 3, 2, 2)), []),
            ("a line that never runs", line(2, 0, branches(0, 0)), []),
            ("branches the compiler adds for exceptions", line(2, 4, branches(4, 0, throw={1})),
             []),
            ("excluded", line(2, 4, branches(4, 0), **{"gcovr/excluded": True}), []),
            ("the guard of a local static", line(3, 4, branches(1, 0)), []),
            ("a conditional expression", line(4, 4, branches(0, 4)), [(4, 1, 2)]),
            ("a line without a decision", line(5, 4, branches(4, 0)), []),
            ("a message whose words would decide", line(6, 4, branches(4, 0)), []),
            ("a query's placeholders", line(7, 4, branches(4, 0)), []),
            ("a decision beside such words", line(8, 4, branches(4, 0)), [(8, 1, 2)]),
        ]
        for what, one, expected in cases:
            _, found = self.unrun([], [one])
            got = [(n, untaken, total) for n, untaken, total, _ in found.get("lib/pick.cpp", [])]
            self.assertEqual(got, expected, what)

    def test_the_list_shows_each_line_with_its_text(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(report([fn("unused(int)", 9, 0)], [line(2, 4, branches(4, 0))]), f)
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out):
                coverage_unrun.main(["coverage_unrun.py", f.name, self.root.name])
        finally:
            os.unlink(f.name)
        self.assertEqual(out.getvalue().splitlines(), [
            "Functions no test runs", "", "lib/pick.cpp", "      9  unused(int)", "",
            "Branches no test takes, on lines the tests run (untaken of the line's branches)", "",
            "lib/pick.cpp", "      2  1/2  if (a > 0 && b > 0) return a;"])


if __name__ == "__main__":
    unittest.main()
