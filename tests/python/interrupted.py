"""A program that is sent Ctrl-C while thinning.thin runs, for
test_interrupt.py: python interrupted.py CONFIG, CONFIG being JSON with

    plugin    the library to load;
    size      the side of the filled disk it thins;
    progress  "none", "callable" or "tqdm";
    announce  who writes "running" on standard output once the plug-in is
              at work: "progress" (the first report), "call" (the worker
              thread, just before it enters ExecuteFilter) or "plugin"
              (the stand-in itself);
    caught    whether the KeyboardInterrupt is caught, or left to end the
              program (what comes after the run is then done at exit);
    parallel  thin's parallel;
    again     optional: an .npy image to thin after the interrupt, the
              result going to again + ".result.npy".

After the interrupt it writes "KeyboardInterrupt" (caught only), then
checks the process is whole (no ExecuteFilter still running in the stand-in,
fresh memory keeps what is written into it, thinning again works) and
writes "whole".
"""
import atexit
import ctypes
import json
import math
import sys

import numpy as np

import thinning

config = json.loads(sys.argv[1])
plugin = thinning.Plugin(config["plugin"])


def disk(n):
    image = np.zeros((n, n), bool)
    c = r = n // 2 - 1
    for y in range(c - r, c + r + 1):
        half = math.isqrt(r * r - (y - c) ** 2)
        image[y, c - half:c + half + 1] = True
    return image


announced = False


def announce(*_):
    global announced
    if not announced:
        announced = True
        print("running", flush=True)


progress = {"none": None, "tqdm": True,
            "callable": announce if config["announce"] == "progress" else lambda f: None
            }[config["progress"]]
if config["announce"] == "call":
    execute = plugin._fn["ExecuteFilter"]

    def announcing(tree):
        announce()
        return execute(tree)

    plugin._fn["ExecuteFilter"] = announcing


def afterwards():
    # An uncaught exception is kept for post-mortems, and its frames with
    # it; drop it, as the interpreter will on its way out, while there is
    # still something to check.
    sys.last_type = sys.last_value = sys.last_traceback = None
    standin = ctypes.CDLL(config["plugin"])
    if hasattr(standin, "standin_running"):
        assert standin.standin_running() == 0, "ExecuteFilter is still running"
    fresh = np.empty((4096, 4096), np.uint8)
    for value in (0x00, 0xA5, 0xFF):
        fresh.fill(value)
        assert (fresh == value).all(), "fresh memory was written by someone else"
    if "again" in config:
        image = np.load(config["again"])
        np.save(config["again"] + ".result.npy", plugin.thin(image, parallel=config["parallel"]))
    print("whole", flush=True)


image = disk(config["size"])
if config["caught"]:
    try:
        plugin.thin(image, progress=progress, parallel=config["parallel"])
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
    else:
        sys.exit("thin returned")
    # Past the except block the exception, its frames and whatever they
    # held are gone, as in a program that goes on after a Ctrl-C.
    afterwards()
else:
    atexit.register(afterwards)
    plugin.thin(image, progress=progress, parallel=config["parallel"])
    sys.exit("thin returned")
