"""Thins a sample image and draws it before and after, side by side.

    python3 before_after.py [IMAGE] [OUT.png]

IMAGE defaults to the repository's samples/shapes.png, OUT.png to
docs/python-before-after.png. Black is the object in the file; True is the
object in the array (below 128 counts as black).
"""
import sys
from pathlib import Path

import matplotlib
import numpy as np
from PIL import Image

import thinning

matplotlib.use("Agg")  # a file, no window
import matplotlib.pyplot as plt  # noqa: E402

root = Path(__file__).resolve().parents[2]
source = Path(sys.argv[1]) if len(sys.argv) > 1 else root / "samples" / "shapes.png"
target = Path(sys.argv[2]) if len(sys.argv) > 2 else root / "docs" / "python-before-after.png"

image = np.asarray(Image.open(source).convert("L")) < 128
skeleton = thinning.thin(image)

fig, axes = plt.subplots(1, 2, figsize=(10, 2.9), constrained_layout=True)
for ax, picture, title in ((axes[0], image, f"before: {image.sum():,} object pixels"),
                           (axes[1], skeleton, f"thinning.thin: {skeleton.sum():,}")):
    ax.imshow(picture, cmap="gray_r", interpolation="nearest")
    ax.set_title(title)
    ax.set_axis_off()
fig.savefig(target, dpi=100)
print(f"wrote {target}")
