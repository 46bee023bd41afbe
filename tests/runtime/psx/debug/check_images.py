#!/usr/bin/python3
"""Independent checks of the picture writers' files, through Pillow and a plain chunk reader.

  check_images.py image PATH RAW W H        the picture decodes to W x H RGB pixels equal to RAW
  check_images.py clip PATH RAW W H D,D,..  the animated PNG has one frame per delay, each lasting
                                            its delay, decoding to the RGB of RAW's RGBA frames,
                                            every deflated row starts with filter byte 1,
                                            and each frame is one level-1 deflate stream
Prints "ok" and exits 0, or prints the first difference and exits 1.
"""
import struct
import sys
import zlib

from PIL import Image


def fail(text):
    print(text)
    sys.exit(1)


def rgb_of_rgba(data):
    out = bytearray()
    for i in range(0, len(data), 4):
        out += data[i:i + 3]
    return bytes(out)


def chunks(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("no PNG signature")
    at = 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if zlib.crc32(kind + body) != crc:
            fail(f"bad CRC on {kind}")
        yield kind.decode("ascii"), body
        at += 12 + length


def check_image(path, raw, width, height):
    with Image.open(path) as image:
        if image.size != (width, height):
            fail(f"size {image.size}")
        if image.convert("RGB").tobytes() != raw:
            fail("pixels differ")


def check_clip(path, raw, width, height, delays):
    frame_bytes = width * height * 4
    with Image.open(path) as image:
        if image.format != "PNG" or getattr(image, "n_frames", 1) != len(delays):
            fail(f"frames {getattr(image, 'n_frames', 1)}")
        for i, delay in enumerate(delays):
            image.seek(i)
            if image.info.get("duration") != delay:
                fail(f"frame {i} duration {image.info.get('duration')}")
            want = rgb_of_rgba(raw[i * frame_bytes:(i + 1) * frame_bytes])
            if image.convert("RGB").tobytes() != want:
                fail(f"frame {i} pixels differ")
    streams = []
    sequence = 0
    for kind, data in chunks(path):
        if kind == "acTL" and struct.unpack(">II", data) != (len(delays), 1):
            fail(f"acTL {struct.unpack('>II', data)}")
        if kind in ("fcTL", "fdAT"):
            if struct.unpack(">I", data[:4])[0] != sequence:
                fail(f"{kind} sequence {struct.unpack('>I', data[:4])[0]}, expected {sequence}")
            sequence += 1
        if kind == "IDAT":
            streams.append(data)
        elif kind == "fdAT":
            streams.append(data[4:])
    if sequence != 2 * len(delays) - 1:
        fail(f"{sequence} sequence numbers")
    row = 1 + 3 * width
    for i, stream in enumerate(streams):
        filtered = zlib.decompress(stream)
        if len(filtered) != row * height:
            fail(f"frame {i} inflates to {len(filtered)} bytes")
        if any(filtered[y * row] != 1 for y in range(height)):
            fail(f"frame {i} has a row without the Sub filter")
        if zlib.compress(filtered, 1) != stream:
            fail(f"frame {i} is not one deflate stream at level 1")


def main():
    mode, path, raw_path, width, height = sys.argv[1:6]
    with open(raw_path, "rb") as f:
        raw = f.read()
    if mode == "image":
        check_image(path, raw, int(width), int(height))
    else:
        check_clip(path, raw, int(width), int(height), [int(d) for d in sys.argv[6].split(",")])
    print("ok")


main()
