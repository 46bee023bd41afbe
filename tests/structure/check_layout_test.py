"""The layout check on a small tree of its own: a folder holding a library and the program built on
it, the program linking one more library than its own library does.

Run as: check_layout_test.py CHECK_LAYOUT_PY
"""
import json
import os
import subprocess
import sys
import tempfile

# Each case: the files written over the base tree, and the failure expected (None: passes).
CASES = [
    ("the program's source includes what the program links", {"host/main.cpp": '#include "title/title.h"\n'},
     None),
    ("the library's source includes what only the program links", {"host/host.cpp": '#include "title/title.h"\n'},
     "host/host.cpp (host) includes title/title.h (title), which it does not link"),
    ("a header only the program includes keeps to the program's links",
     {"host/main.cpp": '#include "host/app.h"\n', "host/app.h": '#include "title/title.h"\n'}, None),
    ("a header the library includes too keeps to the library's links",
     {"host/main.cpp": '#include "host/app.h"\n', "host/host.cpp": '#include "host/app.h"\n',
      "host/app.h": '#include "title/title.h"\n'},
     "host/app.h (host) includes title/title.h (title), which it does not link"),
    ("a header no source includes is the library's", {"host/loose.h": '#include "title/title.h"\n'},
     "host/loose.h (host) includes title/title.h (title), which it does not link"),
    ("a lower library includes a higher one", {"title/title.cpp": '#include "host/host.h"\n'},
     "title/title.cpp (title) includes host/host.h (host), which it does not link"),
]

BASE = {"title/title.h": "", "title/title.cpp": "", "host/host.h": "", "host/host.cpp": "", "host/main.cpp": ""}


def run_case(check, files):
    with tempfile.TemporaryDirectory() as root:
        root = os.path.realpath(root)
        source, binary = os.path.join(root, "src"), os.path.join(root, "build")
        os.makedirs(os.path.join(source, "libs"))
        os.makedirs(binary)
        for name, text in {**BASE, **files}.items():
            path = os.path.join(source, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)

        def target(kind, folder, sources, links):
            return {"type": kind, "dir": os.path.join(source, folder),
                    "sources": [os.path.join(source, folder, s) for s in sources], "links": links}

        layout = {
            "title": target("STATIC_LIBRARY", "title", ["title.cpp"], "kestrun_warnings"),
            "host": target("STATIC_LIBRARY", "host", ["host.cpp"], "kestrun_warnings"),
            "app": target("EXECUTABLE", "host", ["main.cpp"], "host title kestrun_warnings"),
        }
        layout_path = os.path.join(binary, "layout.json")
        with open(layout_path, "w", encoding="utf-8") as f:
            json.dump(layout, f)
        result = subprocess.run([sys.executable, check, layout_path, source, binary], capture_output=True, text=True)
        return result.returncode, result.stdout + result.stderr


def main():
    failures = []
    for name, files, expected in CASES:
        status, output = run_case(sys.argv[1], files)
        if expected is None and status != 0:
            failures.append(f"{name}: refused\n{output}")
        elif expected is not None and (status == 0 or expected not in output):
            failures.append(f"{name}: expected a failure naming '{expected}'\n{output}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
