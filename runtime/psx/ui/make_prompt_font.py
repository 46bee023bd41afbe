#!/usr/bin/python3
"""Draws the button-prompt font: one outline per code point the prompt glyph tables name (face
buttons, shoulder and trigger tabs, menu buttons, stick clicks, d-pad arrows and keyboard keycaps).

    make_prompt_font.py OUT.ttf
"""
import math
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen

EM = 1000
ASCENT = 800
DESCENT = 200
WIDTH = 1000
STROKE = 70


def ring(points):
    return list(points)


def circle(cx, cy, r, n=40, clockwise=True):
    pts = [(cx + r * math.cos(2 * math.pi * i / n), cy + r * math.sin(2 * math.pi * i / n)) for i in range(n)]
    return pts[::-1] if clockwise else pts


def rect(x0, y0, x1, y1, clockwise=True):
    pts = [(x0, y0), (x0, y1), (x1, y1), (x1, y0)]
    return pts if clockwise else pts[::-1]


def rounded(x0, y0, x1, y1, r, clockwise=True, n=6):
    pts = []
    corners = [(x0 + r, y1 - r, math.pi), (x1 - r, y1 - r, math.pi / 2), (x1 - r, y0 + r, 0), (x0 + r, y0 + r, -math.pi / 2)]
    for cx, cy, start in corners:
        for i in range(n + 1):
            a = start - (math.pi / 2) * i / n
            pts.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    return pts if clockwise else pts[::-1]


def segment(a, b, w=STROKE):
    (x0, y0), (x1, y1) = a, b
    dx, dy = x1 - x0, y1 - y0
    length = math.hypot(dx, dy) or 1.0
    nx, ny = -dy / length * w / 2, dx / length * w / 2
    ex, ey = dx / length * w / 2, dy / length * w / 2
    pts = [(x0 - ex + nx, y0 - ey + ny), (x1 + ex + nx, y1 + ey + ny), (x1 + ex - nx, y1 + ey - ny), (x0 - ex - nx, y0 - ey - ny)]
    return orient(pts, True)


def area(pts):
    return sum(pts[i][0] * pts[(i + 1) % len(pts)][1] - pts[(i + 1) % len(pts)][0] * pts[i][1] for i in range(len(pts))) / 2


def orient(pts, clockwise):
    return pts if (area(pts) < 0) == clockwise else pts[::-1]


def polyline(points, w=STROKE):
    return [segment(points[i], points[i + 1], w) for i in range(len(points) - 1)]


def outline(shape_outer, shape_inner):
    """A frame: the outer contour filled, the inner cut out."""
    return [orient(shape_outer, True), orient(shape_inner, False)]


# Letters and digits as strokes in a box of 240 x 320 with its lower-left corner at (0, 0).
RING = [(40, 0), (0, 40), (0, 280), (40, 320), (200, 320), (240, 280), (240, 40), (200, 0), (40, 0)]
LETTERS = {
    "A": [[(0, 0), (120, 320), (240, 0)], [(50, 120), (190, 120)]],
    "B": [[(0, 0), (0, 320), (170, 320), (220, 270), (220, 210), (170, 165), (0, 165)], [(170, 165), (240, 110), (240, 45), (190, 0), (0, 0)]],
    "C": [[(240, 280), (200, 320), (40, 320), (0, 280), (0, 40), (40, 0), (200, 0), (240, 40)]],
    "D": [[(0, 0), (0, 320), (160, 320), (240, 240), (240, 80), (160, 0), (0, 0)]],
    "E": [[(240, 320), (0, 320), (0, 0), (240, 0)], [(0, 165), (180, 165)]],
    "F": [[(240, 320), (0, 320), (0, 0)], [(0, 165), (180, 165)]],
    "G": [[(240, 280), (200, 320), (40, 320), (0, 280), (0, 40), (40, 0), (200, 0), (240, 40), (240, 150), (130, 150)]],
    "H": [[(0, 0), (0, 320)], [(240, 0), (240, 320)], [(0, 165), (240, 165)]],
    "I": [[(120, 0), (120, 320)], [(40, 320), (200, 320)], [(40, 0), (200, 0)]],
    "J": [[(60, 320), (240, 320)], [(180, 320), (180, 50), (130, 0), (50, 0), (0, 50)]],
    "K": [[(0, 0), (0, 320)], [(240, 320), (0, 130)], [(70, 185), (240, 0)]],
    "L": [[(20, 320), (20, 0), (230, 0)]],
    "M": [[(0, 0), (0, 320), (120, 140), (240, 320), (240, 0)]],
    "N": [[(0, 0), (0, 320), (240, 0), (240, 320)]],
    "O": [RING],
    "P": [[(0, 0), (0, 320), (180, 320), (240, 270), (240, 200), (180, 150), (0, 150)]],
    "Q": [RING, [(150, 80), (250, -20)]],
    "R": [[(0, 0), (0, 320), (170, 320), (230, 265), (230, 215), (170, 165), (0, 165)], [(110, 165), (240, 0)]],
    "S": [[(240, 280), (200, 320), (40, 320), (0, 280), (0, 200), (40, 165), (200, 165), (240, 120), (240, 40), (200, 0), (40, 0), (0, 40)]],
    "T": [[(0, 320), (240, 320)], [(120, 320), (120, 0)]],
    "U": [[(0, 320), (0, 40), (40, 0), (200, 0), (240, 40), (240, 320)]],
    "V": [[(0, 320), (120, 0), (240, 320)]],
    "W": [[(0, 320), (60, 0), (120, 200), (180, 0), (240, 320)]],
    "X": [[(0, 0), (240, 320)], [(0, 320), (240, 0)]],
    "Y": [[(0, 320), (120, 170), (240, 320)], [(120, 170), (120, 0)]],
    "Z": [[(0, 320), (240, 320), (0, 0), (240, 0)]],
    "1": [[(60, 250), (140, 320), (140, 0)]],
    "2": [[(10, 260), (70, 320), (180, 320), (235, 260), (235, 200), (0, 0), (240, 0)]],
    "3": [[(10, 320), (230, 320), (110, 180), (230, 120), (230, 40), (180, 0), (10, 0)]],
    "4": [[(180, 0), (180, 320), (0, 100), (240, 100)]],
    "5": [[(230, 320), (20, 320), (10, 180), (170, 190), (235, 130), (235, 50), (180, 0), (10, 0)]],
    "6": [[(220, 300), (150, 320), (60, 320), (0, 250), (0, 60), (50, 0), (190, 0), (240, 50), (240, 130), (190, 180), (50, 180), (0, 130)]],
    "7": [[(0, 320), (240, 320), (80, 0)]],
    "8": [[(60, 165), (20, 200), (20, 280), (60, 320), (180, 320), (220, 280), (220, 200), (180, 165), (60, 165), (0, 120), (0, 40), (40, 0), (200, 0), (240, 40), (240, 120), (180, 165)]],
    "9": [[(20, 20), (90, 0), (180, 0), (240, 60), (240, 260), (180, 320), (60, 320), (0, 260), (0, 190), (50, 140), (190, 140), (240, 190)]],
}


def text(label, cx, cy, scale=1.0, w=STROKE):
    contours = []
    advance = 300 * scale
    x = cx - advance * len(label) / 2 + 30 * scale
    for ch in label:
        for line in LETTERS[ch]:
            pts = [(x + px * scale, cy - 160 * scale + py * scale) for px, py in line]
            contours += polyline(pts, w * scale)
        x += advance
    return contours


def disc_with(label):
    return outline(circle(500, 300, 440), circle(500, 300, 370)) + text(label, 500, 300, 0.9)


def tab_with(label):
    return outline(rounded(40, 80, 960, 520, 110), rounded(100, 140, 900, 460, 60)) + text(label, 500, 300, 0.75)


def arrow(direction, cx=500, cy=300, size=230):
    tri = {"up": [(0, 1), (-1, -0.6), (1, -0.6)], "down": [(0, -1), (1, 0.6), (-1, 0.6)],
           "left": [(-1, 0), (0.6, -1), (0.6, 1)], "right": [(1, 0), (-0.6, 1), (-0.6, -1)]}[direction]
    return [orient([(cx + x * size, cy + y * size) for x, y in tri], True)]


def dpad(direction):
    arm = 150
    cross = [(500 - arm, 20), (500 - arm, 300 - arm), (220, 300 - arm), (220, 300 + arm), (500 - arm, 300 + arm),
             (500 - arm, 580), (500 + arm, 580), (500 + arm, 300 + arm), (780, 300 + arm), (780, 300 - arm),
             (500 + arm, 300 - arm), (500 + arm, 20)]
    inner = [(x + (40 if x < 500 else -40), y + (40 if y < 300 else -40)) for x, y in cross]
    offset = {"up": (0, 160), "down": (0, -160), "left": (-160, 0), "right": (160, 0)}[direction]
    return outline(cross, inner) + arrow(direction, 500 + offset[0], 300 + offset[1], 90)


def keycap(inner):
    return outline(rounded(60, 0, 940, 600, 90), rounded(120, 60, 880, 540, 50)) + inner


def shape(kind):
    if kind == "square":
        return outline(rect(140, -60, 860, 660), rect(210, 10, 790, 590))
    if kind == "triangle":
        outer = [(500, 680), (90, -60), (910, -60)]
        inner = [(500, 540), (210, 10), (790, 10)]
        return outline(outer, inner)
    if kind == "circle":
        return outline(circle(500, 300, 380), circle(500, 300, 310))
    return polyline([(160, -40), (840, 640)], 90) + polyline([(160, 640), (840, -40)], 90)


def menu_bars():
    return outline(rounded(120, 60, 880, 540, 240), rounded(180, 120, 820, 480, 180)) + [
        rect(330, y, 670, y + 50) for y in (180, 275, 370)]


def view_squares():
    return outline(rounded(120, 60, 880, 540, 240), rounded(180, 120, 820, 480, 180)) + outline(
        rect(300, 160, 560, 380), rect(340, 200, 520, 340)) + outline(rect(440, 240, 700, 460), rect(480, 280, 660, 420))


def pill_with(contours):
    return outline(rounded(120, 60, 880, 540, 240), rounded(180, 120, 820, 480, 180)) + contours


def plus_minus(plus):
    bars = [rect(330, 275, 670, 325)]
    if plus:
        bars.append(rect(475, 130, 525, 470))
    return pill_with(bars)


def share():
    return pill_with(arrow("up", 500, 360, 110) + [rect(470, 150, 530, 300)])


def return_key():
    return keycap(polyline([(680, 430), (680, 250), (360, 250)], 60) + arrow("left", 340, 250, 90))


def shift_key():
    return keycap([orient([(500, 500), (300, 300), (420, 300), (420, 120), (580, 120), (580, 300), (700, 300)], True)])


GLYPHS = {
    # Lettered face buttons.
    0x21D0: disc_with("X"), 0x21D1: disc_with("Y"), 0x21D2: disc_with("B"), 0x21D3: disc_with("A"),
    # Geometric face buttons.
    0x21E0: shape("square"), 0x21E1: shape("triangle"), 0x21E2: shape("circle"), 0x21E3: shape("cross"),
    # Shoulder and trigger tabs.
    0x2196: tab_with("LT"), 0x2197: tab_with("RT"), 0x2198: tab_with("LB"), 0x2199: tab_with("RB"),
    0x21B0: tab_with("L1"), 0x21B1: tab_with("R1"), 0x21B2: tab_with("L2"), 0x21B3: tab_with("R2"),
    0x219A: tab_with("ZL"), 0x219B: tab_with("ZR"), 0x219C: tab_with("L"), 0x219D: tab_with("R"),
    # Menu buttons.
    0x21FA: view_squares(), 0x21FB: menu_bars(), 0x21F7: pill_with([rect(330, 240, 670, 360)]),
    0x21F8: pill_with(arrow("right", 500, 300, 150)), 0x21E6: share(), 0x21E8: menu_bars(),
    0x2206: share(), 0x2208: menu_bars(), 0x21FD: plus_minus(False), 0x21FE: plus_minus(True),
    # Stick clicks and the d-pad.
    0x21BA: disc_with("L"), 0x21BB: disc_with("R"),
    0x219F: dpad("up"), 0x21A1: dpad("down"), 0x219E: dpad("left"), 0x21A0: dpad("right"),
    # Keyboard keycaps: Return, the arrow keys and Right Shift.
    0x242E: return_key(), 0x23F4: keycap(arrow("left")), 0x23F5: keycap(arrow("right")),
    0x23F6: keycap(arrow("up")), 0x23F7: keycap(arrow("down")), 0x2450: shift_key(),
}
# Letter and digit keys as fullwidth letters and digits on keycaps.
for _i in range(26):
    GLYPHS[0xFF21 + _i] = keycap(text(chr(ord("A") + _i), 500, 300, 1.1))
for _i in range(9):
    GLYPHS[0xFF11 + _i] = keycap(text(chr(ord("1") + _i), 500, 300, 1.1))


def draw(contours):
    pen = TTGlyphPen(None)
    for contour in contours:
        pts = [(round(x), round(y)) for x, y in contour]
        pen.moveTo(pts[0])
        for p in pts[1:]:
            pen.lineTo(p)
        pen.closePath()
    return pen.glyph()


def main(out):
    order = [".notdef"] + [f"uni{cp:04X}" for cp in sorted(GLYPHS)]
    fb = FontBuilder(EM, isTTF=True)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({cp: f"uni{cp:04X}" for cp in GLYPHS})
    glyphs = {".notdef": draw([rect(100, 0, 900, 700)])}
    for cp, contours in GLYPHS.items():
        glyphs[f"uni{cp:04X}"] = draw(contours)
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics({name: (WIDTH, 0) for name in order})
    fb.setupHorizontalHeader(ascent=ASCENT, descent=-DESCENT)
    fb.setupNameTable({"familyName": "Kestrun Button Prompts", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=ASCENT, sTypoDescender=-DESCENT, usWinAscent=ASCENT + 100, usWinDescent=DESCENT + 100)
    fb.setupPost()
    fb.save(out)


if __name__ == "__main__":
    main(sys.argv[1])
