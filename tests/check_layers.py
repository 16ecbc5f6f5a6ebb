#!/usr/bin/env python3
"""Checks the include graph of the sources against the layers of README.md.

The layers are written down once, in README.md: the bullets of its
"## Layout" section that name a folder (- `core/`: ...), lowest first. A
file may include only from its own folder or a lower one; a folder that no
bullet names counts as above all of them. No two files may include each
other, nor may any include cycle run through the sources; and no two classes
(a header with its sources: Foo.h, Foo_p.h, Foo.cpp, Foo_posix.cpp,
Foo_win.cpp) may depend on each other through their includes.

    python3 tests/check_layers.py [--root FOLDER] [--exceptions FILE]

An exceptions file lists includes that are known to break a rule, one
"from -> to" a line (paths relative to the root, # for comments): they are
reported but do not fail the check, and one that no longer occurs does, so
that the list only ever shrinks.
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".h.in")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
LAYER_BULLET = re.compile(r"^- `([A-Za-z0-9_.-]+)/`")
# The halves and private header of one class: Foo_posix.cpp, Foo_win.cpp, Foo_p.h.
CLASS_PART = re.compile(r"_(posix|win|p)$")


def read_layers(readme):
    """The folders the "## Layout" bullets name, lowest first."""
    layers = []
    in_layout = False
    with open(readme, encoding="utf-8") as text:
        for line in text:
            if line.startswith("## "):
                in_layout = line.strip() == "## Layout"
                continue
            match = LAYER_BULLET.match(line) if in_layout else None
            if match and match.group(1) not in layers:
                layers.append(match.group(1))
    return layers


def is_build_folder(path):
    return os.path.exists(os.path.join(path, "CMakeCache.txt"))


def source_files(root):
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(
            name for name in subfolders
            if not name.startswith(".") and not is_build_folder(os.path.join(folder, name)))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                path = os.path.relpath(os.path.join(folder, name), root)
                if os.sep in path:  # files at the top belong to no folder
                    yield path.replace(os.sep, "/")


def resolve(root, including, name):
    """The file an include names, relative to the root: beside the including
    file, else from the root; None for one that is not among the sources."""
    for base in (os.path.dirname(including), ""):
        candidate = os.path.normpath(os.path.join(base, name)).replace(os.sep, "/")
        if not candidate.startswith("../") and os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def includes_of(root, files):
    """(from, line number, to) for every include of one source by another."""
    found = []
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                target = match and resolve(root, path, match.group(1))
                if target:
                    found.append((path, number, target))
    return found


def class_of(path):
    stem = path
    for suffix in SOURCE_SUFFIXES:
        if stem.endswith(suffix):
            stem = stem[: -len(suffix)]
            break
    return CLASS_PART.sub("", stem)


def cycles(edges):
    """The strongly connected parts of the graph of `edges` (pairs) that hold
    a cycle: more than one node, or a node that reaches itself."""
    graph = {}
    for start, end in edges:
        graph.setdefault(start, set()).add(end)
        graph.setdefault(end, set())
    index = {}
    low = {}
    stack = []
    on_stack = set()
    parts = []
    counter = [0]

    def connect(node):
        # Iterative Tarjan: a deep include chain must not hit Python's recursion limit.
        work = [(node, iter(sorted(graph[node])))]
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        while work:
            current, successors = work[-1]
            advanced = False
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = counter[0]
                    counter[0] += 1
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(sorted(graph[successor]))))
                    advanced = True
                    break
                if successor in on_stack:
                    low[current] = min(low[current], index[successor])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[current])
            if low[current] == index[current]:
                part = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    part.append(member)
                    if member == current:
                        break
                if len(part) > 1 or current in graph[current]:
                    parts.append(set(part))

    for node in sorted(graph):
        if node not in index:
            connect(node)
    return parts


def describe(kind, part, edges, among):
    """A cycle's members and the includes that make it."""
    lines = sorted(line for pair in among if pair[0] in part and pair[1] in part
                   for line in edges[pair].values())
    return f"{kind}: {', '.join(sorted(part))} (" + "; ".join(lines) + ")"


def read_exceptions(path):
    known = set()
    if not path:
        return known
    with open(path, encoding="utf-8") as text:
        for line in text:
            line = line.split("#", 1)[0].strip()
            if line:
                start, _, end = line.partition("->")
                known.add((start.strip(), end.strip()))
    return known


def check(root, exceptions_file=None, out=sys.stdout):
    """Prints what it read and every broken rule; True when none fails the check."""
    readme = os.path.join(root, "README.md")
    layers = read_layers(readme)
    if not layers:
        print(f"FAIL: no layers in {readme}: its \"## Layout\" section names no folder "
              "in a bullet (- `core/`: ...)", file=out)
        return False
    print(f"layers read from {readme} (## Layout), lowest first: {', '.join(layers)}; "
          "any other folder counts as above them", file=out)
    rank = {layer: position for position, layer in enumerate(layers)}
    top = len(layers)

    def layer_of(path):
        return path.split("/", 1)[0]

    files = list(source_files(root))
    includes = includes_of(root, files)
    print(f"{len(files)} source files, {len(includes)} includes among them", file=out)
    known = read_exceptions(exceptions_file)
    met = set()
    failures = []
    reported = []

    def broken(start, end, message):
        if (start, end) in known:
            met.add((start, end))
            reported.append(f"known, to be mended: {message}")
        else:
            failures.append(message)

    for start, number, end in includes:
        below, above = layer_of(start), layer_of(end)
        if rank.get(above, top) > rank.get(below, top):
            broken(start, end,
                   f"{start}:{number} includes {end}: {below}/ lies below {above}/ "
                   f"(a file may include only from its own folder or a lower one: "
                   f"{' < '.join(layers)})")
    # Files, then classes (an include from one class's file to another's).
    file_edges = {}
    class_edges = {}
    for start, number, end in includes:
        line = f"{start}:{number} -> {end}"
        file_edges.setdefault((start, end), {}).setdefault((start, end), line)
        if class_of(start) != class_of(end):
            class_edges.setdefault((class_of(start), class_of(end)), {}).setdefault((start, end), line)
    for kind, edges in (("files include each other", file_edges),
                        ("classes depend on each other", class_edges)):
        # Without the known includes no cycle may remain; with them, those
        # they make are reported.
        unexcused = {pair for pair, behind in edges.items() if not set(behind) <= known}
        for part in cycles(unexcused):
            failures.append(describe(kind, part, edges, unexcused))
        for part in cycles(edges):
            inside = {pair for pair in edges if pair[0] in part and pair[1] in part}
            excused = {include for pair in inside for include in edges[pair]} & known
            if excused:
                met.update(excused)
                reported.append("known, to be mended: " + describe(kind, part, edges, inside))
    for start, end in sorted(known - met):
        failures.append(f"{exceptions_file}: {start} -> {end} breaks no rule any more: remove it from the list")

    for line in reported:
        print(line, file=out)
    for line in failures:
        print(f"FAIL: {line}", file=out)
    if not failures:
        print("layers and includes: OK", file=out)
    return not failures


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.path.dirname(here), help="the source tree (default: this one)")
    parser.add_argument("--exceptions", help="includes known to break a rule, one 'from -> to' a line")
    arguments = parser.parse_args()
    return 0 if check(os.path.abspath(arguments.root), arguments.exceptions) else 1


if __name__ == "__main__":
    sys.exit(main())
