#!/usr/bin/env python3
"""Lists, from a gcovr JSON report, what no test runs, file by file: the functions never called,
then the branches never taken on lines that do run. A line that never runs has no taken branch
by definition; it belongs to an unrun function or follows an untaken branch listed here.
A template is one function: listed only when none of its instances runs. Lambdas of an unrun
function are left out. Branches are listed only on lines whose text decides something (if, a
loop, a switch or case, a catch, ?:, && or ||): on other lines, and in the guard of a local
static's first initialisation, they are the compiler's own (the clean-up of temporaries and of
initialiser lists), which no test can choose.

usage: coverage_unrun.py COVERAGE.json ROOT
"""
import json
import os
import re
import sys

DECIDES = re.compile(r"\b(if|while|for|switch|case|catch|default)\b|\?|&&|\|\|")
SHORTER = [
    ("std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >", "std::string"),
    ("std::basic_string_view<char, std::char_traits<char> >", "std::string_view"),
    ("[abi:cxx11]", ""),
]


def without_literals(code):
    """The code of a line without its string and character literals and its comment: a word
    such as "for" or "if" inside a message decides nothing."""
    code = re.sub(r'"(?:\\.|[^"\\])*"', '""', code)
    code = re.sub(r"'(?:\\.|[^'\\])*'", "''", code)
    return code.split("//", 1)[0]


def shorter(name):
    for long, short in SHORTER:
        name = name.replace(long, short)
    return name


def unrun_functions(entries):
    """[(line, name)] of the functions of one file that no test runs."""
    by_line = {}
    for f in entries:
        by_line.setdefault(f["lineno"], []).append(f)
    names = sorted((n, shorter(fs[0]["name"])) for n, fs in by_line.items()
                   if all(f["execution_count"] == 0 for f in fs))
    listed = [name for _, name in names]
    return [(n, name) for n, name in names
            if not any(name != other and name.startswith(other + "::") for other in listed)]


def source_lines(root, path):
    try:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


def unrun(report, root):
    """(functions, branches): per file, [(line, name)] and [(line, untaken, total, text)]."""
    functions, branches = {}, {}
    for entry in sorted(report["files"], key=lambda e: e["file"]):
        path = entry["file"]
        names = unrun_functions(entry["functions"])
        if names:
            functions[path] = names
        text = None
        for line in entry["lines"]:
            if line.get("gcovr/excluded") or line.get("gcovr/noncode") or line["count"] == 0:
                continue
            counts = [b["count"] for b in line["branches"] if not b.get("throw")]
            untaken = sum(1 for c in counts if c == 0)
            if untaken:
                if text is None:
                    text = source_lines(root, path)
                n = line["line_number"]
                code = text[n - 1].strip() if 0 < n <= len(text) else ""
                if re.match(r"static\b", code) or not DECIDES.search(without_literals(code)):
                    continue
                branches.setdefault(path, []).append((n, untaken, len(counts), code))
    return functions, branches


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    with open(argv[1], encoding="utf-8") as f:
        report = json.load(f)
    functions, branches = unrun(report, argv[2])
    print("Functions no test runs")
    for path, names in functions.items():
        print(f"\n{path}")
        for n, name in names:
            print(f"  {n:5}  {name}")
    print("\nBranches no test takes, on lines the tests run (untaken of the line's branches)")
    for path, lines in branches.items():
        print(f"\n{path}")
        for n, untaken, total, code in lines:
            print(f"  {n:5}  {untaken}/{total}  {code}")


if __name__ == "__main__":
    main(sys.argv)
