#!/usr/bin/env python3
"""The layering of the source tree, read from its own include lines.

    layering.py [--root DIR] check     exit 1 and say why if a layering rule is broken
    layering.py [--root DIR] figures   folders of shipped code, include lines between them,
                                       lines per folder, cycles between components

Shipped code is every C/C++ file outside tests/ folders, bench/, build trees and scripts.
A quoted include is resolved relative to the including file first, then from the include
roots (the repository root); an angle-bracket include from the include roots only. One that
resolves to no file of the tree (a system or generated header) is not counted. A component is a header and its source of the same name in one folder.

Rules (check):
  - the two proxies never include each other: engine/content_proxy includes nothing from
    engine/reverse_proxy and the reverse; what both share (engine/proxy) includes neither;
  - nothing under engine/ includes driver/ (the interface both speak lives under protocol/);
  - no cycle between folders of shipped code;
  - no cycle between components of shipped code;
  - no library of the shared room (engine/proxy) links a library of either proxy: read from the
    target_link_libraries calls of its CMake files (a name inside a generator expression such as
    $<BUILD_INTERFACE:...> counts as a plain one), against the libraries that the proxies'
    CMake files add.
"""
import argparse
import os
import re
import sys
from collections import defaultdict

SOURCE_ENDINGS = (".h", ".hpp", ".c", ".cc", ".cpp")
SKIPPED_TOP = {"bench", "build", "scripts", "cmake", "docs", "tests"}
INCLUDE_ROOTS = [""]
INCLUDE_LINE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(?:"([^"]+)"|<([^>]+)>)', re.M)

# Folder pairs (including folder, included folder) that may not include each other.
FORBIDDEN = [
    ("engine/content_proxy", "engine/reverse_proxy"),
    ("engine/reverse_proxy", "engine/content_proxy"),
    ("engine/proxy", "engine/reverse_proxy"),
    ("engine/proxy", "engine/content_proxy"),
    ("engine", "driver"),
]

# The shared room and the proxies that stand on it, for the link rule read from the CMake files.
SHARED_ROOM = "engine/proxy"
PROXY_FOLDERS = ("engine/reverse_proxy", "engine/content_proxy")
ADD_LIBRARY = re.compile(r"\badd_library\s*\(\s*([A-Za-z0-9_.+-]+)")
LINK_CALL = re.compile(r"\btarget_link_libraries\s*\(([^)]*)\)")
# The names of a link call's items: a plain name, or the names inside a generator expression
# ("$<BUILD_INTERFACE:zv_rules>", "$<$<CONFIG:Debug>:zv_rules>") or quotes.
LINK_NAME = re.compile(r"[A-Za-z0-9_.+-]+")
CMAKE_COMMENT = re.compile(r"#[^\n]*")

# Component cycles that still stand, by folder: a cycle is allowed only while all its members
# are listed under its folder here, so none may grow or appear; the list shrinks as they break.
ALLOWED_COMPONENT_CYCLES = {}

# Headers that still stand on the wrong side of a forbidden boundary: including one of them
# across it is allowed until it has moved.
ALLOWED_CROSSINGS = set()

def is_shipped(path):
    parts = path.split("/")
    if parts[0] in SKIPPED_TOP or parts[0].startswith("build"):
        return False
    return "tests" not in parts[:-1] and path.endswith(SOURCE_ENDINGS)


def read_tree(root):
    files = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        if rel_dir == ".":
            dirnames[:] = [d for d in dirnames if not d.startswith(".")]
            rel_dir = ""
        for name in filenames:
            rel = os.path.join(rel_dir, name) if rel_dir else name
            if is_shipped(rel):
                with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                    files[rel] = f.read()
    return files


def read_cmake(root):
    """The CMake files under engine/ (CMakeLists.txt and *.cmake), comments left out."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, "engine")):
        for name in filenames:
            if name == "CMakeLists.txt" or name.endswith(".cmake"):
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    found[os.path.relpath(path, root)] = CMAKE_COMMENT.sub("", f.read())
    return found


def shared_room_link_problems(cmake_files):
    """A library of the shared room that links a library one of the proxies adds."""
    proxy_libraries = {}
    for path, text in cmake_files.items():
        if any(under(path, p) for p in PROXY_FOLDERS):
            for m in ADD_LIBRARY.finditer(text):
                proxy_libraries[m.group(1)] = folder(path)
    problems = []
    for path, text in sorted(cmake_files.items()):
        if not under(path, SHARED_ROOM):
            continue
        for m in LINK_CALL.finditer(text):
            target, *linked = m.group(1).split()
            line = text.count("\n", 0, m.start()) + 1
            for name in sorted({n for item in linked for n in LINK_NAME.findall(item)}):
                if name in proxy_libraries:
                    problems.append(f"{path}:{line}: {target} links {name} of"
                                    f" {proxy_libraries[name]} ({SHARED_ROOM} must not link a"
                                    f" proxy library)")
    return problems


def resolve(including, target, files, quoted=True):
    here = os.path.dirname(including)
    candidates = [os.path.normpath(os.path.join(here, target))] if quoted else []
    candidates += [os.path.normpath(os.path.join(r, target)) for r in INCLUDE_ROOTS]
    for c in candidates:
        if c in files:
            return c
    return None


def include_lines(files):
    """Every (including file, line number, included file) of shipped code, one per include
    line."""
    found = []
    for path, text in sorted(files.items()):
        for m in INCLUDE_LINE.finditer(text):
            quoted = m.group(1) is not None
            target = resolve(path, m.group(1) if quoted else m.group(2), files, quoted)
            if target is not None and target != path:
                found.append((path, text.count("\n", 0, m.start()) + 1, target))
    return found


def include_edges(files):
    """Every (including file, included file) of shipped code, one per include line."""
    return [(path, target) for path, _, target in include_lines(files)]


def folder(path):
    return os.path.dirname(path)


def component(path):
    return os.path.splitext(path)[0]


def cycles(nodes, edges):
    """Strongly connected groups of more than one node (Tarjan, iterative)."""
    graph = defaultdict(set)
    for a, b in edges:
        if a != b:
            graph[a].add(b)
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = [0]
    for start in sorted(nodes):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, it = work[-1]
            advanced = False
            for nxt in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph[nxt]))))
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
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))
    return sorted(groups)


def under(path, folder_name):
    return path == folder_name or path.startswith(folder_name + "/")


def cycle_name(group):
    common = os.path.commonpath(group)
    return common + ": " + " ".join(os.path.relpath(m, common) for m in group)


def check(files, cmake_files):
    lines = include_lines(files)
    edges = [(a, b) for a, _, b in lines]
    problems = shared_room_link_problems(cmake_files)
    for a, number, b in lines:
        for src, dst in FORBIDDEN:
            if under(a, src) and under(b, dst) and b not in ALLOWED_CROSSINGS:
                problems.append(f"{a}:{number}: includes {b} ({src} must not include {dst})")
    folder_edges = {(folder(a), folder(b)) for a, b in edges if folder(a) != folder(b)}
    for group in cycles({folder(p) for p in files}, folder_edges):
        problems.append("folders include each other in a cycle: " + " ".join(group))
    comp_edges = {(component(a), component(b)) for a, b in edges}
    for group in cycles({component(p) for p in files}, comp_edges):
        common = os.path.commonpath(group)
        allowed = set(ALLOWED_COMPONENT_CYCLES.get(common, "").split())
        if not {os.path.relpath(m, common) for m in group} <= allowed:
            problems.append("components include each other in a cycle: " + cycle_name(group))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


def figures(files):
    edges = include_edges(files)
    folders = sorted({folder(p) for p in files})
    between = [(folder(a), folder(b)) for a, b in edges if folder(a) != folder(b)]
    lines = defaultdict(int)
    for path, text in files.items():
        lines[folder(path)] += text.count("\n")
    comp_cycles = cycles({component(p) for p in files},
                         {(component(a), component(b)) for a, b in edges})
    folder_cycles = cycles(set(folders), set(between))
    print(f"folders of shipped code: {len(folders)}")
    print(f"include lines between folders: {len(between)} ({len(set(between))} folder pairs)")
    print(f"folder cycles: {len(folder_cycles)}")
    for group in folder_cycles:
        print("  " + " ".join(group))
    print(f"component cycles: {len(comp_cycles)}")
    for group in comp_cycles:
        print("  " + cycle_name(group))
    print(f"lines per folder (total {sum(lines.values())}):")
    for f in folders:
        print(f"  {lines[f]:7d}  {f}")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("mode", choices=["check", "figures"])
    args = parser.parse_args()
    files = read_tree(os.path.abspath(args.root))
    if not files:
        print(f"no source files under {args.root}")
        return 1
    if args.mode == "figures":
        return figures(files)
    return check(files, read_cmake(os.path.abspath(args.root)))


if __name__ == "__main__":
    sys.exit(main())
