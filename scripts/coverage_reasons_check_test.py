#!/usr/bin/env python3
"""The check of a coverage list against the reasons file, on a small history: lines followed back
to the commit a part of the file is numbered by, and what it says of each item."""

import contextlib
import io
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import coverage_reasons_check  # noqa: E402

OLD = "".join(f"int a{n} = {n};\n" for n in range(1, 11))
# Two lines come first now: every old line moved two down, and line 10 is new.
NEW = "// one\n// two\n" + OLD.replace("int a10 = 10;\n", "int b = 0;\nint a10 = 10;\n")


class ReasonsCheckTest(unittest.TestCase):

    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        os.makedirs(os.path.join(self.root.name, "lib"))
        self.old = self.commit(OLD)
        self.new = self.commit(NEW)

    def tearDown(self):
        self.root.cleanup()

    def git(self, *args):
        return subprocess.run(["git", "-C", self.root.name, "-c", "user.name=t", "-c",
                               "user.email=t@example.invalid", *args], check=True,
                              capture_output=True, text=True).stdout.strip()

    def commit(self, text):
        if not os.path.isdir(os.path.join(self.root.name, ".git")):
            self.git("init", "-q")
        with open(os.path.join(self.root.name, "lib", "a.cpp"), "w", encoding="utf-8") as f:
            f.write(text)
        self.git("add", "-A")
        self.git("commit", "-qm", "x")
        return self.git("rev-parse", "--short", "HEAD")

    def check(self, reasons, unrun, *flags):
        paths = []
        for name, text in (("reasons.md", reasons), ("unrun.txt", unrun)):
            paths.append(os.path.join(self.root.name, name))
            with open(paths[-1], "w", encoding="utf-8") as f:
                f.write(text)
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            coverage_reasons_check.main(["check", paths[1], paths[0], "--root", self.root.name,
                                         *flags])
        return [" ".join(line.split()) for line in out.getvalue().splitlines()], err.getvalue()

    def reasons(self):
        return (f"# Reasons\n\nThe list of commit {self.old}, per file.\n\n"
                "### lib/a.cpp\n"
                "- cannot run here (a reason, see other.cpp:4): lines 3\n"
                "- tested now: line 4 → Suite.Test (what it checks, code 23054)\n"
                "- not reached (the input that would take it): lines 7\n"
                "- cannot run here (its only caller): `unused`\n\n"
                f"## Set beside the run on {self.new} (line numbers of {self.new})\n\n"
                "#### lib/a.cpp\n"
                "- 12 (1/2): tested now → Suite.Other; the untaken count left is the compiler's own\n")

    def test_each_item_is_followed_back_to_the_numbers_of_its_part(self):
        unrun = ("Functions no test runs\n\nlib/a.cpp\n      9  unused(int)\n\n"
                 "Branches no test takes, on lines the tests run (untaken of the line's branches)\n\n"
                 "lib/a.cpp\n"
                 "      3  1/2  int a1 = 1;\n"   # old 1: no bullet
                 "      5  1/2  int a3 = 3;\n"   # old 3: cannot run here
                 "      6  1/2  int a4 = 4;\n"   # old 4: called tested, still listed
                 "      9  1/2  int a7 = 7;\n"   # old 7: not reached
                 "     12  1/2  int b = 0;\n"    # new: the closing part's own numbers
                 "\nlib/b.cpp\n      2  1/2  x;\n")  # a file no section names
        lines, counts = self.check(self.reasons(), unrun)
        self.assertEqual(lines, [
            "lib/a.cpp", "UNACCOUNTED 3 b 1/2 int a1 = 1;", "CLAIMED-TESTED 6 b 1/2 int a4 = 4;",
            "lib/b.cpp", "UNACCOUNTED 2 b 1/2 x;"])
        self.assertIn("not-reached: 1", counts)
        self.assertIn("settled: 3", counts)
        lines, _ = self.check(self.reasons(), unrun, "--all")
        self.assertIn("not-reached 9 b 1/2 int a7 = 7;", lines)

    def test_numbers_that_are_no_lines_name_nothing(self):
        unrun = ("Functions no test runs\n\n"
                 "Branches no test takes, on lines the tests run (untaken of the line's branches)\n\n"
                 "lib/a.cpp\n      6  1/2  int a4 = 4;\n")
        reasons = (f"The list of commit {self.old}.\n\n### lib/a.cpp\n"
                   "- cannot run here (see other.cpp:4 and code 10004; 4.5 seconds; 4%)\n")
        lines, _ = self.check(reasons, unrun)
        self.assertEqual(lines, ["lib/a.cpp", "UNACCOUNTED 6 b 1/2 int a4 = 4;"])


if __name__ == "__main__":
    unittest.main()
