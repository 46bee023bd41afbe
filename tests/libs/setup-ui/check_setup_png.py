#!/usr/bin/python3
"""Checks a captured setup screen: the status text's colour below the file rows, and that OCR
reads the title.   check_setup_png.py PNG STATUS_HEX|- TITLE_WORD"""
import os
import subprocess
import sys

from PIL import Image


def main(png, status, word):
    image = Image.open(png).convert("RGB")
    width, height = image.size
    pixels = image.load()
    if status != "-":
        want = tuple(int(status[i:i + 2], 16) for i in (0, 2, 4))
        # A provided row's mark is a filled square of the accepted colour: the status row is the
        # text below the last full-width-of-mark run.
        mark_bottom = -1
        for y in range(height):
            run = best = 0
            for x in range(width):
                run = run + 1 if pixels[x, y] == want else 0
                best = max(best, run)
            if best >= 20:
                mark_bottom = y
        hits = sum(1 for y in range(mark_bottom + 1, height) for x in range(width) if pixels[x, y] == want)
        if hits < 20:
            print(f"{png}: only {hits} pixels of #{status} in the status row")
            return 1
    # One thread: tesseract's thread pool crawls on a machine busy with a parallel test run.
    env = dict(os.environ, OMP_THREAD_LIMIT="1")
    text = subprocess.run(["tesseract", png, "stdout"], capture_output=True, text=True, env=env).stdout
    if word.lower() not in text.lower():
        print(f"{png}: OCR did not read {word!r}: {text!r}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
