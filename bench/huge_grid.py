#!/usr/bin/env python3
"""Writes a PBM (P4) grid of copies of one sample, row by row, never
holding it unpacked: huge_grid.py OUT.pbm WIDTH HEIGHT [CELL_W CELL_H].
The sample (thick discs, slanted bands) keeps 4 pixels of background at
its edge, so copies never touch and each thins as it would alone."""
import random
import sys

out, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
cw, ch = (int(sys.argv[4]), int(sys.argv[5])) if len(sys.argv) > 5 else (2400, 2000)
assert cw % 8 == 0 and width % cw == 0
random.seed(7)
rows = [bytearray(cw // 8) for _ in range(ch)]


def put(x, y):
    rows[y][x >> 3] |= 0x80 >> (x & 7)


for _ in range(40):
    cx, cy, r = random.randrange(cw), random.randrange(ch), random.randrange(5, 80)
    for y in range(max(4, cy - r), min(ch - 4, cy + r)):
        dx = int((r * r - (y - cy) ** 2) ** 0.5)
        for x in range(max(4, cx - dx), min(cw - 4, cx + dx)):
            put(x, y)
for y in range(4, ch - 4):
    for x in range(4, cw - 4):
        if (x + 2 * y) % 157 < 11:
            put(x, y)
with open(out, "wb") as f:
    f.write(b"P4\n%d %d\n" % (width, height))
    copies = width // cw
    for y in range(height):
        f.write(bytes(rows[y % ch]) * copies)
