#!/usr/bin/env python3
"""Writes structure-aware seeds for psx_exe_fuzz, iso9660_fuzz, frame_record_fuzz, record_tap_fuzz,
outline_font_fuzz, state_restore_fuzz, chd_fuzz (with chdman), memcard_fuzz, xa_sector_fuzz,
ui_markup_fuzz, saved_logo_fuzz, exe_load_fuzz and debug_verb_fuzz into fuzz/corpus/.

Each seed is a valid PS-X EXE header or ISO9660 volume with one field moved to an edge that a
check decides on (the last word of RAM, a record that ends exactly at the sector's end, a name
that runs one byte past its record, ...), so mutation starts next to every branch instead of
having to find the structure first. Run it again after changing it; the seeds are committed.

    fuzz/make_seeds.py [corpus directory]      (default: the corpus beside this script)
"""
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile

RAM = 2 * 1024 * 1024
HEADER = 0x800
SECTOR = 2048


# --- PS-X EXE -------------------------------------------------------------------------------

def exe(entry=0x80010000, gp=0, text=0x80010000, size=16, stack=0x801FFF00, offset=0,
        magic=b"PS-X EXE", payload=None):
    header = bytearray(HEADER)
    header[0:8] = magic
    struct.pack_into("<IIII", header, 0x10, entry, gp, text, size)
    struct.pack_into("<II", header, 0x30, stack, offset)
    header[0x4C:0x4C + 32] = b"Sony Computer Entertainment Inc."
    body = payload if payload is not None else bytes(range(size % 256)) + bytes(max(0, size - size % 256))
    return bytes(header) + body[:max(size, 0)]


def exe_seeds():
    last = 0x80000000 + RAM
    return {
        "valid": exe(),
        "kuseg": exe(entry=0x00010000, text=0x00010000, stack=0x001FFF00),
        "kseg1": exe(entry=0xA0010004, text=0xA0010000, stack=0xA01FFF00),
        "text-ends-at-ram-end": exe(entry=last - 4, text=last - 16, stack=0),
        "text-one-word-past-ram": exe(entry=last - 4, text=last - 12, size=16, stack=0),
        "entry-at-last-word": exe(entry=0x8001000C),
        "entry-one-past-text": exe(entry=0x80010010),
        "entry-misaligned": exe(entry=0x80010002),
        "payload-one-short": exe(size=16, payload=bytes(15)),
        "gp-mapped": exe(gp=0x80018000),
        "gp-unmapped": exe(gp=0x1F800000),
        "stack-top-at-ram-end": exe(stack=0x80100000, offset=0x00100000),
        "stack-offset-overflows": exe(stack=0xFFFFFFF0, offset=0x20),
        "stack-offset-without-base": exe(stack=0, offset=0x100),
        "text-size-zero": exe(size=0),
        "bad-magic": exe(magic=b"PS-X EXF"),
    }


# --- ISO9660 ---------------------------------------------------------------------------------

def record(name, lba, size, flags=0, length=None, name_length=None):
    name = name.encode() if isinstance(name, str) else name
    fixed = 33 + len(name)
    natural = fixed + (fixed % 2)
    out = bytearray(natural)
    out[0] = natural if length is None else length
    struct.pack_into("<I", out, 2, lba)
    struct.pack_into(">I", out, 6, lba)
    struct.pack_into("<I", out, 10, size)
    struct.pack_into(">I", out, 14, size)
    out[25] = flags
    out[32] = len(name) if name_length is None else name_length
    out[33:33 + len(name)] = name
    return bytes(out)


def directory(lba, parent, entries, size=SECTOR):
    return record(b"\x00", lba, size, 2) + record(b"\x01", parent, SECTOR, 2) + b"".join(entries)


def sector(data):
    assert len(data) <= SECTOR
    return data + bytes(SECTOR - len(data))


def volume(path, root_entries, extra=(), root_size=SECTOR):
    """Sector 16 is the primary descriptor, 17 the root directory, 18 on the extra sectors."""
    pvd = bytearray(SECTOR)
    pvd[0] = 1
    pvd[1:6] = b"CD001"
    pvd[6] = 1
    pvd[156:156 + 34] = record(b"\x00", 17, root_size, 2)
    sectors = [bytes(pvd), sector(directory(17, 17, root_entries, root_size))]
    sectors += [sector(s) for s in extra]
    path = path.encode()
    return bytes([len(path)]) + path + b"".join(sectors)


def iso_seeds():
    nested = directory(18, 17, [record("FILE.BIN;1", 19, 5000)])
    seeds = {
        "nested": volume("DIR/FILE.BIN;1", [record("DIR", 18, SECTOR, 2)], [nested, b"data"]),
        "lower-case-and-no-version": volume("dir\\file.bin", [record("DIR", 18, SECTOR, 2)],
                                            [nested]),
        "root-file": volume("SYSTEM.CNF;1", [record("SYSTEM.CNF;1", 18, 60)], [b"BOOT=cdrom:\\X;1"]),
        "directory-points-at-itself": volume("A/A/A/B", [record("A", 17, SECTOR, 2)]),
        "name-runs-past-record": volume("LONGNAME", [record("LONGNAME", 18, 1, name_length=40)]),
        "record-shorter-than-fixed-part": volume("X", [record("X", 18, 1, length=33)]),
        "huge-directory-size": volume("NOPE", [record("Z", 18, 1)], root_size=0xFFFFFFFF),
        "lba-at-top": volume("F/G", [record("F", 0xFFFFFFFF, 0xFFFFFFFF, 2)]),
        "not-a-primary-descriptor": b"\x01X" + bytes([2]) + bytes(SECTOR - 1),
    }
    # A root directory of two sectors whose first ends with a record that fills it exactly; the
    # file sought is in the second.
    filler = [record("PAD%02d.BIN;1" % i, 19, 1) for i in range(40)]
    used = 68 + sum(len(r) for r in filler)  # after the "." and ".." records
    last = bytearray(record("LAST.BIN;1", 19, 1))
    last += bytes(SECTOR - used - len(last))
    last[0] = len(last)
    seeds["record-ends-at-sector-end"] = volume(
        "TWO.BIN", filler + [bytes(last)], [record("TWO.BIN;1", 19, 9)], root_size=2 * SECTOR)
    # A 63-character component, the longest a lookup accepts.
    long_name = "N" * 63
    seeds["longest-component"] = volume(long_name, [record(long_name, 18, 1)])
    return seeds


# --- Frame records --------------------------------------------------------------------------

def frame_record(entries=b"", count=0, clut=(), upload=(), lists=(0, 0, 0), tail=b""):
    def pool(halfwords):
        data = b"".join(struct.pack("<H", h) for h in halfwords)
        return struct.pack("<II", len(halfwords), len(data)) + data
    header = struct.pack("<QBBI4i", 7, 1, 1, 60, 0, 0, 0, 0)
    return (header + struct.pack("<I", count) + entries + pool(clut) + pool(upload)
            + struct.pack("<I", lists[0]) + struct.pack("<I", lists[1]) + struct.pack("<I", lists[2]) + tail)


FILL = b"\x01" + struct.pack("<5iH", 16, 0, 32, 32, -1, 0x1F)


def frame_record_seeds():
    state = struct.pack("<15I", 0, 0, 319, 239, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFFFFFFFF) + b"\x01\x00"
    vertex = struct.pack("<2I5B4fI", 10, 20, 255, 128, 0, 4, 5, 0.0, 0.0, 0.0, 0.0, 0)
    primitive = (b"\x00" + b"\x00" + struct.pack("<I", 3) + bytes(7) + struct.pack("<II", 0, 0) + vertex * 4
                 + struct.pack("<IH", 0, 0x4000) + state + struct.pack("<III", 0x80010000, 0x80020000, 0)
                 + b"\x01" + struct.pack("<HI", 2, 7) + struct.pack("<IB", 1, 0x20) + b"\x00\x00")
    fill = FILL
    upload = b"\x03" + struct.pack("<4i2BII", 0, 0, 2, 2, 0, 0, 0, 0)
    slot = b"\x01" + struct.pack("<HIQB", 2, 7, 0, 0) + state
    chain = struct.pack("<IQQ", 0x80020000, 0, 3) + state
    return {
        "empty": frame_record(),
        "one-fill": frame_record(fill, 1),
        "every-list": frame_record(primitive + fill + upload, 3, clut=range(16), upload=range(4), lists=(1, 0, 1),
                                   tail=slot + chain),
    }


# --- Record tap -----------------------------------------------------------------------------

def texture_feedback(marked_rows=()):
    bits = bytearray(65536)
    rows = bytearray(64)
    for row in marked_rows:
        bits[row * 128] = 0xFF
        rows[row // 8] |= 1 << (row % 8)
    return (struct.pack("<I", len(bits)) + bits + struct.pack("<I", len(rows)) + rows
            + struct.pack("<IIBB", 64, 256, 1, 0))


def record_tap_seeds():
    return {
        "no-record": struct.pack("<QQB", 7, 8, 0),
        "with-record": struct.pack("<QQB", 7, 8, 1) + frame_record(FILL, 1) + texture_feedback((0, 300)),
    }


# --- Outline fonts ---------------------------------------------------------------------------

def outline_font(cff):
    """A two-glyph font of our own: 'A' of straight edges, 'g' of curves (quadratic in TrueType,
    cubic in CFF), both with a hole."""
    import io
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.t2CharStringPen import T2CharStringPen
    from fontTools.pens.ttGlyphPen import TTGlyphPen

    def draw(pen, name):
        if name == "A":
            pen.moveTo((0, 0)); pen.lineTo((250, 700)); pen.lineTo((350, 700)); pen.lineTo((600, 0)); pen.closePath()
            pen.moveTo((200, 200)); pen.lineTo((400, 200)); pen.lineTo((300, 500)); pen.closePath()
        elif name == "g":
            pen.moveTo((300, 0))
            if cff:
                pen.curveTo((100, 0), (0, 150), (0, 300)); pen.curveTo((0, 450), (150, 600), (300, 600))
                pen.curveTo((450, 600), (600, 450), (600, 300)); pen.curveTo((600, 150), (450, 0), (300, 0))
            else:
                pen.qCurveTo((0, 0), (0, 300)); pen.qCurveTo((0, 600), (300, 600))
                pen.qCurveTo((600, 600), (600, 300)); pen.qCurveTo((600, 0), (300, 0))
            pen.closePath()
            pen.moveTo((300, 150)); pen.lineTo((450, 300)); pen.lineTo((300, 450)); pen.lineTo((150, 300)); pen.closePath()
        elif name == ".notdef":
            pen.moveTo((0, 0)); pen.lineTo((0, 500)); pen.lineTo((400, 500)); pen.lineTo((400, 0)); pen.closePath()

    names = [".notdef", "A", "g"]
    fb = FontBuilder(1000, isTTF=not cff)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap({ord("A"): "A", ord("g"): "g"})
    if cff:
        charstrings = {}
        for name in names:
            pen = T2CharStringPen(600, None)
            draw(pen, name)
            charstrings[name] = pen.getCharString()
        fb.setupCFF("SeedCff", {"FullName": "Seed Cff"}, charstrings, {})
    else:
        glyphs = {}
        for name in names:
            pen = TTGlyphPen(None)
            draw(pen, name)
            glyphs[name] = pen.glyph()
        fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics({name: (600, 0) for name in names})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Seed", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=800, usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    out = io.BytesIO()
    fb.save(out)
    return out.getvalue()


def outline_font_seeds():
    # Four leading bytes: weight, code point (two bytes) and the keep-proportions bit.
    return {
        "truetype": bytes([0x40, ord("g"), 0, 1]) + outline_font(False),
        "cff": bytes([0x80, ord("A"), 0, 0]) + outline_font(True),
    }


# The machine's sections, in the order of its section table.
STATE_SECTIONS = ("cpu", "ram", "images", "scratchpad", "gte", "gpu", "spu", "mdec", "cdc", "timing", "dma", "hle",
                  "sio", "card", "cd")


def state_restore_seeds():
    # Byte 0 picks the section, byte 1 = 0 edits its captured payload with 6-byte edits
    # (u32 offset, value, op 0 set / 1 xor / 2 cut / 3 insert): the payload as captured, cut after
    # its first word, and with a byte flipped near the front.
    seeds = {}
    for index, name in enumerate(STATE_SECTIONS):
        seeds[f"{name}-as-captured"] = bytes([index, 0])
        seeds[f"{name}-cut"] = bytes([index, 0]) + struct.pack("<IBB", 4, 0, 2)
        seeds[f"{name}-flip"] = bytes([index, 0]) + struct.pack("<IBB", 9, 0x80, 1)
        # Several edits at once: a length word set high, a byte cleared, one inserted and a late flip.
        seeds[f"{name}-edits"] = bytes([index, 0]) + b"".join(
            struct.pack("<IBB", *edit) for edit in ((1, 0xFF, 0), (5, 0, 0), (13, 0x7F, 3), (0xFFFF, 0x01, 1)))
    return seeds


# --- CHD images (made with chdman; the first two bytes pick the sector a read goes to) ------------

def raw_sector(lba, user):
    """A Mode 2 Form 1 sector: sync, address, subheader, then the user data."""
    out = bytearray(2352)
    out[0:12] = b"\x00" + b"\xff" * 10 + b"\x00"
    frames = lba + 150
    bcd = lambda v: (v // 10) << 4 | v % 10
    out[12:16] = bytes([bcd(frames // 4500), bcd(frames // 75 % 60), bcd(frames % 75), 2])
    out[16:24] = bytes([0, 0, 8, 0, 0, 0, 8, 0])
    out[24:24 + len(user)] = user
    return bytes(out)


def chd_seeds():
    if shutil.which("chdman") is None:
        print("chd_fuzz: chdman not found; its seeds are left as they are")
        return {}
    blob = volume("SYSTEM.CNF;1", [record("SYSTEM.CNF;1", 18, 24)], extra=[b"BOOT = cdrom:\\A.EXE;1\r\n"])
    blob = blob[1 + blob[0]:]  # the volume's sectors, from the primary descriptor (sector 16) on
    sectors = {16 + i: blob[i * SECTOR:(i + 1) * SECTOR] for i in range(len(blob) // SECTOR)}
    data = b"".join(raw_sector(lba, sectors.get(lba, b"")) for lba in range(24))
    audio = bytes((i * 7) & 255 for i in range(2352 * 12))
    seeds = {}
    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        (work / "data.bin").write_bytes(data)
        (work / "audio.bin").write_bytes(audio)
        track1 = 'FILE "data.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n'
        track2 = 'FILE "audio.bin" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:00:02\n'
        for name, cue, pick in (("one-track", track1, 16), ("data-and-audio", track1 + track2, 32)):
            (work / f"{name}.cue").write_text(cue)
            subprocess.run(["chdman", "createcd", "-f", "-i", str(work / f"{name}.cue"), "-o", str(work / f"{name}.chd")],
                           check=True, capture_output=True)
            seeds[name] = struct.pack("<H", pick) + (work / f"{name}.chd").read_bytes()
    return seeds


# --- memory cards (the first four bytes are the length each read asks for) -------------------------

def card_frame(state, size=0, link=0xFFFF, name=b""):
    frame = bytearray(128)
    frame[0] = state
    struct.pack_into("<IH", frame, 4, size, link)
    frame[10:10 + len(name)] = name
    checksum = 0
    for byte in frame[:127]:
        checksum ^= byte
    frame[127] = checksum
    return bytes(frame)


def card(entries):
    header = bytearray(card_frame(0))
    header[0:2] = b"MC"
    header[127] = 0
    for byte in header[:127]:
        header[127] ^= byte
    frames = [bytes(header)] + [entries.get(n, card_frame(0xA0)) for n in range(1, 16)]
    image = b"".join(frames) + bytes(128 * (1024 - 16))
    return image


def memcard_seeds():
    saved = card({1: card_frame(0x51, 8192, 0xFFFF, b"BESLUS-00000SAVE"), 2: card_frame(0x51, 16384, 2, b"BESLUS-00000LONG"),
                  3: card_frame(0x53, 0, 0xFFFF)})
    return {
        "two-files": struct.pack("<I", 8192) + saved,
        "chain-loops": struct.pack("<I", 20000) + card({1: card_frame(0x51, 16384, 0, b"BESLUS-00000LOOP")}),
        "half-a-card": struct.pack("<I", 64) + saved[:65536],
    }


# --- XA sectors --------------------------------------------------------------------------------

def xa_sector(coding, seed):
    out = bytearray(2352)
    out[16:24] = bytes([1, 1, 0x64, coding, 1, 1, 0x64, coding])
    for group in range(18):
        at = 24 + group * 128
        out[at:at + 16] = bytes([(seed + group + i) % 0x50 for i in range(16)])
        out[at + 16:at + 128] = bytes((seed * 31 + group * 7 + i * 13) & 255 for i in range(112))
    return bytes(out)


def xa_seeds():
    # The target takes up to 16 sectors, and libFuzzer makes inputs no longer than its longest seed:
    # sixteen mono sectors (64,512 frames) pass the priming at once and overflow the ring.
    return {
        "stereo-37800": xa_sector(0x01, 1) + xa_sector(0x01, 2),
        "mono-18900": xa_sector(0x04, 3),
        "eight-bit-stereo": xa_sector(0x11, 4),
        "short-last-sector": xa_sector(0x00, 5) + xa_sector(0x00, 6)[:1000],
        "sixteen-mono-sectors": b"".join(xa_sector(0x00, 10 + i) for i in range(16)),
        "eight-bit-mono-18900-run": b"".join(xa_sector(0x14, 30 + i) for i in range(6)),
    }


# --- UI markup, saved logos, executables and debug lines ------------------------------------------

def ui_markup_seeds():
    menu = (pathlib.Path(__file__).parent.parent / "runtime" / "ui" / "menu.xml").read_bytes()
    return {
        "menu": menu,
        "tabs-without-panes": b"<document><tab-bar><tab>A</tab><tab>B</tab></tab-bar><pane id=\"p\">"
                              b"<select-button toggle=\"ires\"><key>x</key><value></value></select-button></pane></document>",
        "entities-and-text": b"<document><div id=\"title_debug\">a &amp; b &lt;c&gt;</div><p>&#x41;</p></document>",
    }


def saved_logo_seeds():
    # Logos that pass the magic and the side check; the largest lets libFuzzer make inputs that
    # long, since it makes none longer than its longest seed.
    return {
        "two-by-two": b"PSXLOGO1" + struct.pack("<II", 2, 2) + bytes(range(16)),
        "cut-short": b"PSXLOGO1" + struct.pack("<II", 3, 1) + bytes(11),
        "widest": b"PSXLOGO1" + struct.pack("<II", 1024, 1) + bytes(4096),
        "tallest": b"PSXLOGO1" + struct.pack("<II", 1, 1024) + bytes(range(256)) * 16,
        "square-64": b"PSXLOGO1" + struct.pack("<II", 64, 64) + bytes((i * 7) & 255 for i in range(64 * 64 * 4)),
        "a-byte-more": b"PSXLOGO1" + struct.pack("<II", 2, 1) + bytes(9),
        "one-side-too-many": b"PSXLOGO1" + struct.pack("<II", 1025, 1) + bytes(4100),
    }


def exe_load_seeds():
    # Byte 0: bit 0 the identity's size is the bytes', bit 1 its header words, bit 2 its digest,
    # bit 3 loads as a program of its own.
    seeds = {}
    for name, data in exe_seeds().items():
        seeds[f"{name}-own-identity"] = bytes([7]) + data
        seeds[f"{name}-other-digest"] = bytes([3 | 8]) + data
    return seeds


def debug_verb_seeds():
    lines = ["r 80010000 16", "rw 80000000 100", "w32 1f801814 08000001", "w16 ffffffff 1", "dumpram a/b.bin",
             "vram v.png 0 0 32 32", "vramraw raw.bin", "state save s.state", "state load s.state", "shot ../x.png",
             "padrec save p.pad 3", "step 2", "pause open", "frame", "cvar KESTRUN_NATIVE_FRAMES 3",
             "otwhere 80050000 80040000 8", "vkpix 1020 0 8", "tap x 3 p2", "call 80010000 1 2 3 4", "help",
             "spu s/pu.bin", "wav w.wav", "preseq 2 seq", "owners 5", "touch 0 tap 5 5 2", "key a tap 6"]
    return {line.split(" ")[0] + f"-{i}": line.encode() for i, line in enumerate(lines)}


def main():
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "corpus"
    for target, seeds in (("psx_exe_fuzz", exe_seeds()), ("iso9660_fuzz", iso_seeds()),
                          ("frame_record_fuzz", frame_record_seeds()), ("record_tap_fuzz", record_tap_seeds()),
                          ("outline_font_fuzz", outline_font_seeds()), ("state_restore_fuzz", state_restore_seeds()),
                          ("chd_fuzz", chd_seeds()), ("memcard_fuzz", memcard_seeds()), ("xa_sector_fuzz", xa_seeds()),
                          ("ui_markup_fuzz", ui_markup_seeds()), ("saved_logo_fuzz", saved_logo_seeds()),
                          ("exe_load_fuzz", exe_load_seeds()), ("debug_verb_fuzz", debug_verb_seeds())):
        out = root / target
        out.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (out / name).write_bytes(data)
        print(f"{target}: {len(seeds)} seeds in {out}")


if __name__ == "__main__":
    main()
