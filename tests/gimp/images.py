"""Fixtures and pixel checks for the GIMP plug-in's tests (Debian's PIL).

  images.py fixtures DIR          writes gray.png, indexed.png, rgba.png, disk.png
  images.py same GIMP THIN        GIMP's result is thin's, bit for bit
  images.py outside GIMP INPUT X Y W H
                                  outside the rectangle GIMP changed nothing,
                                  inside it is black and white only
  images.py crop INPUT X Y W H OUT
  images.py unchanged GIMP INPUT  GIMP's file holds INPUT's pixels
  images.py preview SHOT RESULT   the dialog's picture SHOT shows in its
                                  preview RESULT's top left corner
"""
import random
import sys

from PIL import Image, ImageDraw


def shapes(width, height, seed):
    """Thick shapes with soft edges, so thinning -1, 0 and 3 all differ."""
    rnd = random.Random(seed)
    img = Image.new("L", (width, height), 255)
    d = ImageDraw.Draw(img)
    d.rectangle((10, 10, 110, 60), fill=0)
    d.ellipse((130, 15, 230, 95), fill=30)
    d.line((20, 90, 200, 130), fill=60, width=13)
    d.polygon([(240, 10, ), (300, 40), (250, 100)], fill=100)
    d.text((20, 100), "Thin", fill=0)
    for _ in range(400):  # levels on both sides of 128
        x, y = rnd.randrange(width), rnd.randrange(height)
        d.point((x, y), fill=rnd.choice((120, 127, 128, 135)))
    return img


def fixtures(out):
    gray = shapes(320, 140, 1)
    gray.save(f"{out}/gray.png")

    # A palette without pure black or white: the filter must add them.
    palette = []
    for i in range(200):
        palette += [(i * 37) % 250 + 2, (i * 91) % 250 + 3, (i * 53) % 250 + 1]
    rnd = random.Random(2)
    idx = Image.new("P", gray.size)
    idx.putpalette(palette)
    pix = idx.load()
    g = gray.load()
    dark = [i for i in range(200) if lum(palette[3 * i:3 * i + 3]) < 128]
    light = [i for i in range(200) if lum(palette[3 * i:3 * i + 3]) >= 128]
    for y in range(gray.size[1]):
        for x in range(gray.size[0]):
            pix[x, y] = rnd.choice(dark if g[x, y] < 128 else light)
    idx.save(f"{out}/indexed.png")

    # Colours near the threshold and every kind of transparency.
    rgba = Image.new("RGBA", gray.size)
    p = rgba.load()
    for y in range(gray.size[1]):
        for x in range(gray.size[0]):
            v = g[x, y]
            a = (255, 255, 200, 130, 60, 0)[(x // 7 + y // 5) % 6]
            p[x, y] = (min(255, v + rnd.randrange(40)), v, max(0, v - rnd.randrange(40)), a)
    rgba.save(f"{out}/rgba.png")

    # Over 100 pixels thick: the skeleton setting's 40 iterations stop far
    # from the end.
    disk = Image.new("L", (320, 240), 255)
    ImageDraw.Draw(disk).ellipse((20, 10, 300, 230), fill=0)
    disk.save(f"{out}/disk.png")


def lum(rgb, a=255):
    """Luminance as `thin` computes it: over white paper, 0.3 R + 0.5 G + 0.2 B."""
    import numpy as np
    f = np.float32(a) / np.float32(255)
    c = [int((1.0 - float(f)) * 255 + float(f) * v) for v in rgb]
    return int(np.float32(0.3) * c[0] + np.float32(0.5) * c[1] + np.float32(0.2) * c[2]
               + np.float32(0.5))


def objects(path):
    """The object mask of a file, as a boolean array (rows, columns)."""
    import numpy as np
    img = Image.open(path)
    if img.mode == "1":
        return np.asarray(img.convert("L")) == 0
    px = np.asarray(img.convert("RGBA"))
    f = px[..., 3].astype(np.float32) / np.float32(255)
    over = ((1.0 - f.astype(np.float64))[..., None] * 255
            + f.astype(np.float64)[..., None] * px[..., :3]).astype(np.int32).astype(np.float32)
    y = (np.float32(0.3) * over[..., 0] + np.float32(0.5) * over[..., 1]
         + np.float32(0.2) * over[..., 2] + np.float32(0.5)).astype(np.int32)
    return y < 128


def report(kind, diffs, first):
    if diffs:
        sys.exit(f"{kind}: {diffs} pixels differ, the first at (x, y) = {first}")


def same(gimp, thin):
    import numpy as np
    a, b = objects(gimp), objects(thin)
    if a.shape != b.shape:
        sys.exit(f"sizes differ: {a.shape[1]} x {a.shape[0]} against {b.shape[1]} x {b.shape[0]}")
    ys, xs = np.nonzero(a != b)
    report(f"{gimp} against {thin}", len(ys), (int(xs[0]), int(ys[0])) if len(ys) else None)


def outside(gimp, original, x0, y0, w, h):
    a = Image.open(gimp).convert("RGBA").load()
    img = Image.open(original)
    b = img.convert("RGBA").load()
    diffs, first, grey, where = 0, None, 0, None
    for y in range(img.size[1]):
        for x in range(img.size[0]):
            inside = x0 <= x < x0 + w and y0 <= y < y0 + h
            if not inside and not alike(a[x, y], b[x, y]):
                diffs += 1
                first = first or (x, y)
            if inside and ((a[x, y][3] != 0 and a[x, y][:3] not in ((0, 0, 0), (255, 255, 255)))
                           or a[x, y][3] != b[x, y][3]):
                grey += 1
                where = where or (x, y)
    report(f"{gimp}: outside the selection", diffs, first)
    report(f"{gimp}: inside, not black or white with the alpha kept", grey, where)


def alike(p, q):
    """Equal pixels; a fully transparent one has no colour worth keeping."""
    return p == q or (p[3] == 0 and q[3] == 0)


def crop(original, x0, y0, w, h, out):
    Image.open(original).crop((x0, y0, x0 + w, y0 + h)).save(out)


def unchanged(gimp, original):
    a = Image.open(gimp).convert("RGBA")
    b = Image.open(original).convert("RGBA")
    pa, pb = a.load(), b.load()
    diffs, first = 0, None
    for y in range(b.size[1]):
        for x in range(b.size[0]):
            if not alike(pa[x, y], pb[x, y]):
                diffs += 1
                first = first or (x, y)
    report(f"{gimp} against {original}", diffs, first)


def preview(shot, result):
    """The preview is the only pure white in the dialog (its theme is grey),
    and a drawable's top left corner is where the preview opens: the white
    pixels' bounds are the preview, to be compared with RESULT's corner."""
    import numpy as np
    px = np.asarray(Image.open(shot).convert("RGB"))
    ys, xs = np.nonzero((px == 255).all(axis=2))
    if not len(ys):
        sys.exit(f"{shot}: no preview")
    shown = px[ys.min():ys.max() + 1, xs.min():xs.max() + 1]
    want = objects(result)[:shown.shape[0], :shown.shape[1]]
    if want.shape != shown.shape[:2]:
        sys.exit(f"{shot}: the preview, {shown.shape[1]} x {shown.shape[0]}, is larger than {result}")
    got = shown.astype(np.int32).sum(axis=2) < 3 * 128
    ys, xs = np.nonzero(got != want)
    report(f"{shot}: the preview against {result}", len(ys),
           (int(xs[0]), int(ys[0])) if len(ys) else None)


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    nums = [int(v) for v in args[2:6]] if cmd == "outside" else []
    {"fixtures": lambda: fixtures(*args),
     "same": lambda: same(*args),
     "outside": lambda: outside(args[0], args[1], *nums),
     "crop": lambda: crop(args[0], *[int(v) for v in args[1:5]], args[5]),
     "unchanged": lambda: unchanged(*args),
     "preview": lambda: preview(*args)}[cmd]()
