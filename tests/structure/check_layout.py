#!/usr/bin/env python3
"""A library is a folder.

Reads the targets the build defines (their folders, sources and links, written at configure time)
and checks two rules over the source tree:
  1. every source of a target lives in that target's folder: under it, and not under a deeper
     folder that defines a target of its own;
  2. every quoted include of a file in a target's folder names a header of the same folder's
     targets or of a library those targets link, directly or through others (no include runs
     from a lower library's folder into a higher one, nor sideways).

Run as: check_layout.py LAYOUT_JSON SOURCE_DIR BINARY_DIR [KNOWN]
KNOWN lists, one "file -> header" a line, the includes that still run up the graph and are yet to be
turned around; a listed include that no longer occurs must leave the list, so it only shrinks.
"""
import json
import os
import re
import sys

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def words(links):
    return set(re.findall(r"[A-Za-z0-9_.:+-]+", links))


def main():
    layout_path, source_dir = sys.argv[1], os.path.realpath(sys.argv[2])
    binary_dir = os.path.realpath(sys.argv[3])
    known = set()
    if len(sys.argv) > 4:
        with open(sys.argv[4], encoding="utf-8") as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line:
                    known.add(tuple(part.strip() for part in line.split("->")))
    with open(layout_path, encoding="utf-8") as f:
        targets = json.load(f)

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

    # Each target's closure of the targets it links.
    direct = {name: words(t["links"]) & set(targets) - {name} for name, t in targets.items()}
    closure = {}

    def reach(name, seen=()):
        if name in closure:
            return closure[name]
        out = set()
        for dep in direct[name]:
            if dep in seen:
                continue
            out |= {dep} | reach(dep, seen + (name,))
        closure[name] = out
        return out

    for name in targets:
        reach(name)

    failures = []

    # 1. Sources in their target's folder.
    for name, t in sorted(targets.items()):
        folder = os.path.realpath(t["dir"])
        for source in t["sources"]:
            real = os.path.realpath(source)
            if (not real.startswith(source_dir + os.sep) or real.startswith(binary_dir + os.sep)
                    or not os.path.exists(real)):
                continue  # generated in the build tree
            if folder_of(real) != folder:
                failures.append(f"{os.path.relpath(real, source_dir)} is built by {name}, whose folder is "
                                f"{os.path.relpath(folder, source_dir)}")

    # 2. Includes run down the library graph.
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

    files = 0
    seen_known = set()
    for folder in folders:
        if not folder.startswith(source_dir + os.sep) or folder.startswith(binary_dir + os.sep):
            continue
        for root, _, names in os.walk(folder):
            for file_name in names:
                if not file_name.endswith((".h", ".hpp", ".cpp", ".c", ".inc")):
                    continue
                path = os.path.join(root, file_name)
                if folder_of(path) != folder:
                    continue  # a deeper folder's file, checked with that folder
                files += 1
                own = set(folder_targets[folder])
                allowed = set(own)
                for name in own:
                    allowed |= closure[name]
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for header in INCLUDE_RE.findall(text):
                    target_file = resolve(path, header)
                    if target_file is None:
                        continue  # generated, or outside the tree
                    other = folder_of(target_file)
                    if other is None or other == folder:
                        continue
                    if not set(folder_targets[other]) & allowed:
                        key = (os.path.relpath(path, source_dir), header)
                        if key in known:
                            seen_known.add(key)
                            continue
                        failures.append(
                            f"{os.path.relpath(path, source_dir)} ({'/'.join(sorted(own))}) includes {header} "
                            f"({'/'.join(sorted(folder_targets[other]))}), which it does not link")

    for file_name, header in sorted(known - seen_known):
        failures.append(f"{file_name} -> {header} is listed as a known upward include but no longer occurs: "
                        "take it off the list")
    if failures:
        print("layout:\n  " + "\n  ".join(failures))
        return 1
    print(f"{len(targets)} targets, {files} files: every source in its target's folder, every include down the graph"
          f" but {len(seen_known)} listed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
