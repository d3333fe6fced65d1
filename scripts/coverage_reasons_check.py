#!/usr/bin/env python3
"""Sets the list a coverage run wrote (coverage/unrun.txt) beside scripts/coverage_reasons.md and
prints every item of the list that the file does not settle.

The file names lines by the numbers of the commit its part was written on: the commit named in
the file's first paragraph ("commit <hex>"), or, from a level-2 heading saying "line numbers of
<hex>" on, that commit's. Each of the run's lines is followed back to that commit through the
history (a changed line to the most alike line of the old text) and looked for among the numbers
of the bullets of its file's section ("### <path>"); a function also by its name. An item is
settled when a bullet naming it explains it ("cannot run here", "removed", "no decision of ours",
"sub-condition", "a branch left"); "not reached" is work left. Printed:
  UNACCOUNTED     no bullet names the item
  CLAIMED-TESTED  only bullets saying it is tested name it, yet the run still lists it
  not-reached     a bullet says no test takes it yet (with --all only)

usage: coverage_reasons_check.py UNRUN.txt [REASONS.md] [--all] [--root DIR]
"""
import difflib
import os
import re
import subprocess
import sys
from collections import defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# What earlier passes wrote for a branch that is explained rather than tested: the compiler's
# own branches ("no decision of ours"), operands decided by an earlier one ("sub-condition"), and
# lines run whose last branch is one of those ("a branch left").
SETTLING = ("cannot run here", "removed", "no decision of ours", "sub-condition", "a branch left",
            "not reached")
TESTED = ("tested now", "tested", "mended", "run by the tests")


def parse_unrun(path):
    """{file: [(kind, line, text)]} of an unrun.txt."""
    items = defaultdict(list)
    kind, current = None, None
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if line.startswith("Functions no test runs"):
                kind = "function"
            elif line.startswith("Branches no test takes"):
                kind = "branch"
            elif line.strip() and not line.startswith(" "):
                current = line.strip()
            elif (m := re.match(r"\s+(\d+)\s+(.*)", line)) and current:
                items[current].append((kind, int(m.group(1)), m.group(2)))
    return items


def outcomes(text):
    """The outcomes a bullet states, in the order it states them."""
    low = text.lower()
    return [key for key in SETTLING + TESTED if key in low]


def numbers(text):
    """The line numbers a bullet names: every number but file:line references, log codes
    (five digits and more) and numbers with a unit or a point."""
    text = re.sub(r"[\w./-]+\.(cpp|h|txt|py|md):\d+(-\d+)?", " ", text)
    out = set()
    for m in re.finditer(r"(?<![\w.])(\d+)(?:\s*[-–]\s*(\d+))?(?![\w.%])", text):
        a = int(m.group(1))
        b = int(m.group(2)) if m.group(2) else a
        if a >= 10000:
            continue
        out.update(range(a, b + 1) if a <= b <= a + 60 else (a,))
    return out


def parse_reasons(path):
    """{file: [(base revision, outcomes, text, numbers)]}. A bullet of a part headed "line numbers
    of <hex>" settles what it names whatever its words, unless it says "not reached"."""
    sections = defaultdict(list)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    first = re.search(r"commit ([0-9a-f]{7,40})", text)
    base = first.group(1) if first else "HEAD"
    current, bullet, settles = None, None, False

    def close():
        nonlocal bullet
        if bullet is not None and current:
            whole = " ".join(bullet)
            said = outcomes(whole)
            if settles and "not reached" not in said:
                said = ["cannot run here"]
            sections[current].append((base, said, whole, numbers(whole)))
        bullet = None

    for line in text.splitlines():
        if line.startswith("#### ") or line.startswith("### "):
            close()
            current = line.lstrip("#").strip().strip("`")
        elif line.startswith("## "):
            close()
            current = None
            if m := re.search(r"line numbers of ([0-9a-f]{7,40})", line):
                base, settles = m.group(1), True
        elif line.startswith("- "):
            close()
            bullet = [line]
        elif line.startswith("  ") and bullet is not None:
            bullet.append(line.strip())
        else:
            close()
    close()
    return sections


def back_to(base, path, cache={}):
    """{line of the working tree: line of `base`}; a changed line maps to the most alike line of
    its old block."""
    if (base, path) in cache:
        return cache[base, path]
    mapping = {}
    old = subprocess.run(["git", "-C", ROOT, "show", f"{base}:{path}"], capture_output=True,
                         text=True)
    try:
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            new = f.read().splitlines()
    except OSError:
        new = []
    if old.returncode == 0:
        old = old.stdout.splitlines()
        matcher = difflib.SequenceMatcher(a=old, b=new, autojunk=False)
        for tag, i1, i2, j1, j2 in matcher.get_opcodes():
            for j in range(j1, j2):
                if tag == "equal":
                    mapping[j + 1] = i1 + (j - j1) + 1
                elif tag == "replace":
                    mapping[j + 1] = 1 + max(range(i1, i2), key=lambda i: difflib.SequenceMatcher(
                        a=old[i], b=new[j]).ratio())
    cache[base, path] = mapping
    return mapping


def main(argv):
    global ROOT
    if "--root" in argv:
        at = argv.index("--root")
        ROOT = os.path.abspath(argv[at + 1])
        argv = argv[:at] + argv[at + 2:]
    args = [a for a in argv[1:] if not a.startswith("--")]
    if not args:
        sys.exit(__doc__.strip().splitlines()[-1])
    show_all = "--all" in argv
    unrun = parse_unrun(args[0])
    reasons = parse_reasons(args[1] if len(args) > 1 else
                            os.path.join(ROOT, "scripts", "coverage_reasons.md"))
    counts = defaultdict(int)
    for path, items in unrun.items():
        printed = []
        for kind, line, text in items:
            said = []
            for base, outs, whole, nums in reasons.get(path, []):
                old = back_to(base, path).get(line)
                named = old is not None and old in nums
                if kind == "function" and not named:
                    name = re.sub(r"\(.*", "", text.replace("(anonymous namespace)", ""))
                    name = name.split("::")[-1]
                    named = bool(name) and re.search(r"(?<![\w~])" + re.escape(name) + r"(?!\w)",
                                                     whole)
                if named:
                    said += outs or [""]
            named = bool(said)
            said = [s for s in said if s]
            if not named:
                status = "UNACCOUNTED"
            elif not said:
                status = "settled"  # a bullet that explains without an outcome's words
            elif "not reached" in said and not any(s in said for s in SETTLING[:-1]):
                status = "not-reached"
            elif any(s in said for s in SETTLING):
                status = "settled"
            else:
                status = "CLAIMED-TESTED"
            counts[status] += 1
            if status in ("UNACCOUNTED", "CLAIMED-TESTED") or (show_all and status != "settled"):
                printed.append(f"  {status:15} {line:5}  {kind[0]}  {text[:100]}")
        if printed:
            print(path)
            print("\n".join(printed))
    print(", ".join(f"{k}: {v}" for k, v in sorted(counts.items())), file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv)
