#!/usr/bin/env python3
"""A library is a folder.

Reads the targets the build defines (their folders, sources and links, written at configure time)
and checks two rules over the source tree:
  1. every source of a target lives in that target's folder: under it, and not under a deeper
     folder that defines a target of its own;
  2. every quoted include of a file names a header of the file's own target or of a target that
     target links, directly or through others (no include runs from a lower library into a higher
     one, nor sideways). A folder may hold several targets (a library and the program built on it):
     a file belongs to the targets that compile it, a source through their source lists and a
     header through the includes of those sources; a header no source of its folder includes
     belongs to the folder's libraries. A file of two targets keeps to what both of them link.

Run as: check_layout.py LAYOUT_JSON SOURCE_DIR BINARY_DIR
"""
import json
import os
import re
import sys

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
FILE_SUFFIXES = (".h", ".hpp", ".cpp", ".c", ".inc")


def words(links):
    return set(re.findall(r"[A-Za-z0-9_.:+-]+", links))


def main():
    layout_path, source_dir = sys.argv[1], os.path.realpath(sys.argv[2])
    binary_dir = os.path.realpath(sys.argv[3])
    with open(layout_path, encoding="utf-8") as f:
        targets = json.load(f)

    def in_tree(path):
        return path.startswith(source_dir + os.sep) and not path.startswith(binary_dir + os.sep)

    # Folders that define targets, deepest first, and the targets of each.
    folder_targets = {}
    for name, t in targets.items():
        folder_targets.setdefault(os.path.realpath(t["dir"]), []).append(name)
    folders = sorted(folder_targets, key=len, reverse=True)

    def folder_of(path):
        path = os.path.realpath(path)
        for folder in folders:
            if path.startswith(folder + os.sep):
                return folder
        return None

    # Each target's closure of the targets it links, itself included.
    direct = {name: words(t["links"]) & set(targets) - {name} for name, t in targets.items()}
    closure = {}

    def reach(name, seen=()):
        if name in closure:
            return closure[name]
        out = {name}
        for dep in direct[name]:
            if dep not in seen:
                out |= reach(dep, seen + (name,))
        closure[name] = out
        return out

    for name in targets:
        reach(name)

    failures = []

    # 1. Sources in their target's folder.
    sources_of = {}  # real path -> the targets that compile it
    for name, t in sorted(targets.items()):
        folder = os.path.realpath(t["dir"])
        for source in t["sources"]:
            real = os.path.realpath(source)
            if not in_tree(real) or not os.path.exists(real):
                continue  # generated in the build tree
            sources_of.setdefault(real, set()).add(name)
            if folder_of(real) != folder:
                failures.append(f"{os.path.relpath(real, source_dir)} is built by {name}, whose folder is "
                                f"{os.path.relpath(folder, source_dir)}")

    # The files of every folder and what each includes.
    include_roots = [source_dir, os.path.join(source_dir, "libs")]
    libs = os.path.join(source_dir, "libs")
    for entry in sorted(os.listdir(libs)):
        if os.path.isdir(os.path.join(libs, entry, "include")):
            include_roots.append(os.path.join(libs, entry, "include"))

    def resolve(including, header):
        for root in [os.path.dirname(including)] + include_roots:
            candidate = os.path.join(root, header)
            if os.path.isfile(candidate):
                return os.path.realpath(candidate)
        return None

    includes = {}  # real path -> [(header as written, real path of the header or None)]
    for folder in folders:
        if not in_tree(folder):
            continue
        for root, _, names in os.walk(folder):
            for file_name in names:
                path = os.path.realpath(os.path.join(root, file_name))
                if not file_name.endswith(FILE_SUFFIXES) or folder_of(path) != folder:
                    continue  # a deeper folder's file, checked with that folder
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                includes[path] = [(header, resolve(path, header)) for header in INCLUDE_RE.findall(text)]

    # A file's targets: those that compile it, and for a header those whose files of the same
    # folder include it, directly or through other headers; a header no file of its folder reaches
    # belongs to the folder's libraries (or, in a folder of programs alone, to its programs).
    owners = {}

    def spread(seeds):
        pending = list(seeds)
        while pending:
            path = pending.pop()
            for _, header in includes[path]:
                if header not in includes or folder_of(header) != folder_of(path):
                    continue
                grown = owners.get(header, set()) | owners[path]
                if grown != owners.get(header):
                    owners[header] = grown
                    pending.append(header)

    for path, names in sources_of.items():
        if path in includes:
            owners[path] = set(names)
    spread(list(owners))
    for path in sorted(includes):
        if path not in owners:
            names = folder_targets[folder_of(path)]
            libraries = {n for n in names if targets[n]["type"].endswith("LIBRARY")}
            owners[path] = libraries or set(names)
            spread([path])

    # 2. Includes run down the library graph.
    for path in sorted(includes):
        own = owners[path]
        for header, target_file in includes[path]:
            if target_file is None or target_file not in owners:
                continue  # generated, outside the tree, or in no target's folder
            theirs = owners[target_file]
            refused = sorted(name for name in own if not theirs & closure[name])
            if refused:
                failures.append(
                    f"{os.path.relpath(path, source_dir)} ({'/'.join(refused)}) includes {header} "
                    f"({'/'.join(sorted(theirs))}), which it does not link")

    if failures:
        print("layout:\n  " + "\n  ".join(failures))
        return 1
    print(f"{len(targets)} targets, {len(includes)} files: every source in its target's folder, "
          "every include down the graph")
    return 0


if __name__ == "__main__":
    sys.exit(main())
