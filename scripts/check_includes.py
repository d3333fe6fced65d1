#!/usr/bin/env python3
"""Checks every #include "..." of the tree against the layers of cmake/layers.txt.

Fails, naming file and line, on
  - an include of a higher layer from a lower one,
  - an include of testing/ from code that is not test code (test code of every layer may
    include it),
  - a cycle of includes that runs through components of more than one folder (a header and its
    source are one component; components of one folder may know each other).

Usage: check_includes.py ROOT [--layers FILE]
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# Tests, fuzzers, benchmarks and the headers that only they include.
TEST_CODE = re.compile(r"(_test\.cpp|_fuzz\.cpp|_bench\.cpp|test_support\.(h|cpp)|_test_fixture\.h)$")
TESTING = "testing"


def read_layers(path):
    """Folder -> layer index, lowest first."""
    layers = {}
    with open(path, encoding="utf-8") as f:
        index = 0
        for line in f:
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            for folder in line:
                if folder in layers:
                    raise SystemExit(f"{path}: {folder} is declared twice")
                layers[folder.strip("/")] = index
            index += 1
    return layers


def folder_of(path, layers):
    """The declared folder that holds a root-relative path: the longest matching prefix."""
    parts = path.split("/")[:-1]
    for n in range(len(parts), 0, -1):
        candidate = "/".join(parts[:n])
        if candidate in layers:
            return candidate
    return None


def is_test_code(path):
    return path.startswith(TESTING + "/") or path.startswith("bench/") or bool(
        TEST_CODE.search(path))


def component_of(path):
    """A header and its source are one component: the path without its suffix."""
    return os.path.splitext(path)[0]


def collect(root, layers):
    """Every source file under the declared top-level folders with its quoted includes."""
    files = {}
    tops = sorted({folder.split("/")[0] for folder in layers})
    for top in tops:
        base = os.path.join(root, top)
        for directory, subdirs, names in os.walk(base):
            subdirs[:] = sorted(d for d in subdirs if not d.startswith("."))
            for name in sorted(names):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                full = os.path.join(directory, name)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                includes = []
                with open(full, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if match:
                            includes.append((number, resolve(root, rel, match.group(1))))
                files[rel] = includes
    return files


def resolve(root, including, included):
    """Includes are written from the root; one beside its includer may name only the file."""
    beside = os.path.normpath(os.path.join(os.path.dirname(including), included))
    if "/" not in included and os.path.exists(os.path.join(root, beside)):
        return beside.replace(os.sep, "/")
    return os.path.normpath(included).replace(os.sep, "/")


def layer_errors(files, layers):
    errors = []
    for path, includes in sorted(files.items()):
        source = folder_of(path, layers)
        if source is None:
            errors.append(f"{path}:1: is in no folder of the layers file")
            continue
        for number, included in includes:
            target = folder_of(included, layers)
            if target is None:
                continue  # not ours (a system or generated header outside the layers)
            if target == TESTING and source != TESTING:
                # Test support for every layer, though it needs only the lowest.
                if not is_test_code(path):
                    errors.append(f"{path}:{number}: includes {included} of testing/ from code "
                                  f"that is not a test")
            elif layers[target] > layers[source]:
                errors.append(f"{path}:{number}: includes {included} of {target}, a higher "
                              f"layer than {source}")
    return errors


def strongly_connected(graph):
    """Tarjan's components of a {node: {neighbour: edge}} graph, iteratively."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, neighbours = work[-1]
            advanced = False
            for nxt in neighbours:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph.get(nxt, {})))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                members = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    members.append(member)
                    if member == node:
                        break
                result.append(sorted(members))
    return result


def path_between(graph, members, start, goal):
    """The shortest chain of edges from start to goal inside one component set."""
    previous = {start: None}
    queue = [start]
    for node in queue:
        if node == goal:
            break
        for nxt in sorted(graph.get(node, {})):
            if nxt in members and nxt not in previous:
                previous[nxt] = node
                queue.append(nxt)
    chain, node = [], goal
    while previous[node] is not None:
        chain.append((previous[node], node))
        node = previous[node]
    return list(reversed(chain))


def cycle_errors(files, layers):
    graph = {}
    folder = {}
    for path, includes in files.items():
        source = component_of(path)
        folder[source] = os.path.dirname(path)
        graph.setdefault(source, {})
        for number, included in includes:
            target = component_of(included)
            if target == source or folder_of(included, layers) is None:
                continue
            folder.setdefault(target, os.path.dirname(included))
            graph[source].setdefault(target, (path, number, included))
    errors = []
    for members in strongly_connected(graph):
        if len({folder[m] for m in members}) < 2:
            continue
        member_set = set(members)
        # Show one circle: a cross-folder edge and the way back to where it started.
        a, b = next((a, b) for a in members for b in sorted(graph[a])
                    if b in member_set and folder[a] != folder[b])
        chain = [(a, b)] + path_between(graph, member_set, b, a)
        lines = [f"{graph[x][y][0]}:{graph[x][y][1]}: includes {graph[x][y][2]}" for x, y in chain]
        errors.append("cycle of includes across folders ("
                      + ", ".join(sorted({folder[m] for m in members})) + "):\n  "
                      + "\n  ".join(lines))
    return errors


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root")
    parser.add_argument("--layers", help="the layers file (default: ROOT/cmake/layers.txt)")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.root)
    layers = read_layers(args.layers or os.path.join(root, "cmake", "layers.txt"))
    files = collect(root, layers)
    errors = layer_errors(files, layers) + cycle_errors(files, layers)
    for error in errors:
        print(error)
    if errors:
        print(f"{len(errors)} include problem(s)")
        return 1
    print(f"includes of {len(files)} files follow the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
