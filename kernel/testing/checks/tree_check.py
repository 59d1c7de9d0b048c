#!/usr/bin/env python3
"""Checks of the kernel tree's shape, run by ctest.

  image MANIFEST LINK_MAP COMPILE_COMMANDS
      No kernel component's object comes from a tests/ folder, and no object compiled from
      a file under a tests/ folder is linked into the image (its link map) unless it is an
      init step's object or a component's leak counters (read by the image's halt check).
  patches KERNEL_HOST_DIR
      kernel/host/PATCHES.md lists every marked patch site of the stand-in, and every
      listed site is marked.
  platform KERNEL_DIR
      No file of system code under drivers/ or net/ (outside tests/ and bench/) names a
      khost_ symbol: system code calls only what the platform has.
  ports KERNEL_DIR
      Nothing under the kernel tree reaches real ports or physical memory (the host's
      port-I/O header, iopl, ioperm, /dev/mem): the stand-in's port layer is the only
      definition of inb and outb.
"""
import json
import os
import re
import sys


def fail(problems):
    for p in problems:
        print(p)
    print(f"{len(problems)} problem(s)" if problems else "ok")
    return 1 if problems else 0


def under_tests(path):
    return "tests" in path.replace("\\", "/").split("/")


def read_manifest(path):
    """Lines "component NAME OBJECT", "initstep NAME OBJECT" and "counter NAME OBJECT"."""
    entries = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3:
                entries.append(tuple(parts))
    return entries


def object_sources(compile_commands):
    """Object file (real path) -> source file, for every compiled file of the build."""
    with open(compile_commands) as f:
        commands = json.load(f)
    sources = {}
    for c in commands:
        obj = c.get("output")
        if not obj:
            m = re.search(r"-o (\S+)", c.get("command", ""))
            obj = m.group(1) if m else None
        if obj:
            sources[os.path.realpath(os.path.join(c["directory"], obj))] = c["file"]
    return sources


def in_tests_folder(src):
    return "/kernel/" in src and under_tests(src.split("/kernel/", 1)[1])


def check_image(manifest, link_map, compile_commands):
    problems = []
    allowed = set()
    for kind, name, obj in read_manifest(manifest):
        if kind == "component" and under_tests(obj):
            problems.append(f"component {name}: object {obj} comes from a tests/ folder")
        if kind in ("initstep", "counter"):
            allowed.add(os.path.realpath(obj))
    sources = object_sources(compile_commands)
    build_dir = os.path.dirname(os.path.realpath(compile_commands))
    loaded = 0
    with open(link_map) as f:
        for line in f:
            if not line.startswith("LOAD "):
                continue
            obj = os.path.realpath(os.path.join(build_dir, line[5:].strip()))
            src = sources.get(obj)
            loaded += 1
            if src and in_tests_folder(src) and obj not in allowed:
                problems.append(f"the image links {os.path.relpath(obj, build_dir)}, test code from {src}, "
                                "which is no init step or leak counter")
    if not loaded:
        problems.append(f"{link_map}: no objects listed")
    return fail(problems)


MARK = re.compile(r"/\* zent: (.+?) \*/")
END = re.compile(r"/\* zent end \*/")


def markers(host_dir):
    """(file, function, what) of every marker, the function being the nearest definition
    (an unindented line) above it; problems with unbalanced end markers."""
    found, problems = [], []
    for root, _, files in os.walk(host_dir):
        for fn in sorted(files):
            if not fn.endswith((".cc", ".c", ".h")):
                continue
            path = os.path.join(root, fn)
            rel = os.path.relpath(path, host_dir)
            with open(path) as f:
                lines = f.read().splitlines()
            open_mark = None
            for i, line in enumerate(lines):
                m = MARK.search(line)
                if m:
                    found.append((rel, i, m.group(1).strip(), lines))
                    open_mark = i
                if END.search(line):
                    if open_mark is None:
                        problems.append(f"{rel}:{i + 1}: 'zent end' without a marker before it")
                    open_mark = None
    return found, problems


def listed_sites(patches_md):
    """Rows of the table: | file | function | what | component |."""
    rows = []
    with open(patches_md) as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) != 4 or not line.lstrip().startswith("|"):
                continue
            if cells[0] in ("file", "") or set(cells[0]) <= set("-: "):
                continue
            rows.append(tuple(c.strip("`") for c in cells))
    return rows


def enclosing(lines, idx, name):
    """Whether the definition that holds line idx (the nearest unindented line above it
    that is not a comment, a directive, a label or a closing brace) names `name`."""
    word = re.compile(r"\b" + re.escape(name) + r"\b")
    skip = re.compile(r"^(\s|//|/\*|\*|#|}|\w+:\s*$|$)")
    for j in range(idx, -1, -1):
        if not skip.match(lines[j]):
            return bool(word.search(lines[j]) or (j > 0 and word.search(lines[j - 1])))
    return False


def names_site(lines, idx, name):
    """The marker sits in `name`, or the change it opens (its next line, or up to its end
    marker) names `name` (a definition or a macro)."""
    end = idx + 2
    for j in range(idx + 1, len(lines)):
        if MARK.search(lines[j]):
            break
        if END.search(lines[j]):
            end = j
            break
    word = re.compile(r"\b" + re.escape(name) + r"\b")
    return any(word.search(l) for l in lines[idx + 1:end]) or enclosing(lines, idx, name)


def check_patches(host_dir):
    found, problems = markers(host_dir)
    rows = listed_sites(os.path.join(host_dir, "PATCHES.md"))
    listed = {(r[0], r[2]): r for r in rows}
    marked = {}
    for rel, idx, what, lines in found:
        if (rel, what) in marked:
            problems.append(f"{rel}:{idx + 1}: marker '{what}' appears twice in the file")
        marked[(rel, what)] = (idx, lines)
    for key, (idx, lines) in marked.items():
        row = listed.get(key)
        if not row:
            problems.append(f"{key[0]}:{idx + 1}: marked site '{key[1]}' is not in PATCHES.md")
        elif not names_site(lines, idx, row[1]):
            problems.append(f"{key[0]}:{idx + 1}: marked site '{key[1]}' is not in {row[1]} as PATCHES.md says")
    for key, row in listed.items():
        if key not in marked:
            problems.append(f"PATCHES.md: {row[0]} {row[1]} '{row[2]}' has no marker in the file")
    return fail(problems)


KHOST = re.compile(r"\bkhost(_\w+|::)")


def check_platform(kernel_dir):
    problems = []
    for root, dirs, files in (w for top in ("drivers", "net") for w in os.walk(os.path.join(kernel_dir, top))):
        dirs[:] = [d for d in dirs if d not in ("tests", "bench")]
        for fn in sorted(files):
            if not fn.endswith((".cc", ".c", ".h")):
                continue
            path = os.path.join(root, fn)
            with open(path) as f:
                for n, line in enumerate(f, 1):
                    m = KHOST.search(line)
                    if m:
                        problems.append(f"{os.path.relpath(path, kernel_dir)}:{n}: names {m.group(0)}")
    return fail(problems)


REAL_IO = re.compile(r"<sys/io\.h>|\biopl\b|\bioperm\b|/dev/mem\b")


def check_ports(kernel_dir):
    problems = []
    me = os.path.realpath(__file__)
    for root, _, files in os.walk(kernel_dir):
        for fn in sorted(files):
            path = os.path.join(root, fn)
            if os.path.realpath(path) == me or not fn.endswith((".cc", ".c", ".h", ".cmake", ".txt", ".py", ".sh")):
                continue
            with open(path, errors="replace") as f:
                for n, line in enumerate(f, 1):
                    m = REAL_IO.search(line)
                    if m:
                        problems.append(f"{os.path.relpath(path, kernel_dir)}:{n}: {m.group(0)}")
    return fail(problems)


def main(argv):
    if len(argv) == 5 and argv[1] == "image":
        return check_image(argv[2], argv[3], argv[4])
    if len(argv) == 3 and argv[1] == "patches":
        return check_patches(argv[2])
    if len(argv) == 3 and argv[1] == "platform":
        return check_platform(argv[2])
    if len(argv) == 3 and argv[1] == "ports":
        return check_ports(argv[2])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
