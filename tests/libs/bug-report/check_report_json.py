"""Reads report.json with Python's own JSON parser and compares its texts with the raw bytes the
test wrote beside it (one file per expected value), so neither side trusts our JSON writer."""
import json
import pathlib
import sys

report_path, expected_dir = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
with open(report_path, "rb") as f:
    report = json.loads(f.read().decode("utf-8"))


def expect(value, name):
    want = (expected_dir / name).read_bytes()
    got = value.encode("utf-8", "surrogateescape")
    if got != want:
        sys.exit(f"{name}: {got!r} != {want!r}")


assert report["format"] == "bug-report/1", report["format"]
assert list(report) == ["format", "application", "created", "summary", "description", "facts",
                        "attachments", "reproduction"], list(report)
expect(report["summary"], "summary")
expect(report["description"], "description")
expect(report["application"], "application")
files = [(a["file"], a["role"]) for a in report["attachments"]]
assert files == [("screen.png", "screenshot"), ("repro.pad", "reproduction")], files
expect(report["attachments"][0]["label"], "label0")
expect(report["facts"][0]["value"], "fact0")
assert report["reproduction"]["steps"] == ["one", "two"], report["reproduction"]
expect(report["reproduction"]["command"], "command")
print("ok")
