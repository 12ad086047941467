"""Morphological thinning of binary NumPy images through the thinning plug-in.

    >>> import numpy as np, thinning
    >>> image = np.zeros((9, 9), bool); image[2:7, 1:8] = True
    >>> thinning.thin(image).sum() < image.sum()
    True

The plug-in (libthinning.so) is loaded on first use: the copy installed in
this package, else the file THINNING_PLUGIN names, else a build tree beside
the source (build/release, build/normal). thinning.Plugin(path) loads a given
file instead.
"""

from ._plugin import Plugin, PluginInfo, default_plugin
from ._tree import Node

__all__ = ["thin", "plugin_info", "supported_formats", "Plugin", "PluginInfo", "Node",
           "default_plugin"]


def thin(image, max_num_iter=None, *, parallel=True, progress=None):
    """Thins a binary image; returns a bool array of the same shape.

    image : 2-D array-like of any dtype, strides or order. Nonzero (True) is
        the object, as in scikit-image. This is the opposite polarity of the
        image files the `thin` command reads, where black (0) is the object.
        The input is never modified. A 0 x N or N x 0 image gives an empty
        result; anything not 2-D is a ValueError. An image of more pixels
        than one call of the plug-in takes (2**31 - 1) is thinned tile by
        tile on every core, with the same result.
        A dask.array.Array (2-D, known chunk sizes) is thinned in tiles on
        the scheduler in effect (threads, or a distributed.Client's
        cluster); the rounds run now, during this call, and the result is a
        dask.array.Array of bool with the image's chunks, equal to thinning
        the whole array at once. Between rounds the image stays on the
        workers, packed; only a flag per chunk comes back.
    max_num_iter : None to thin until an iteration deletes nothing, or a
        whole number N >= 1 for at most N iterations (of eight sub-passes
        each). Anything else is a ValueError.
    parallel : True runs on every core the process may use (its affinity
        mask, its cgroup's CPU quota, and THINNING_NUM_THREADS, else
        OMP_NUM_THREADS, when set), less those other work keeps busy
        unless one of those variables asks for a count; False on one core;
        a whole number N >= 1 on at most N threads. Anything below 1 is a
        ValueError.
    progress : None; a callable, given the share (0.0 to 1.0) of the
        current iteration done, on the calling thread, whenever a poll of
        the plug-in (20 a second) finds it changed, and 1.0 at the end; or
        True for a tqdm bar of the same, labelled "current iteration",
        beside the time elapsed (needs tqdm; ImportError without it). The
        share starts again from 0 at every iteration: it is no share of the
        whole run, whose number of iterations is not known in advance, and
        a poll may miss a restart, so the restarts seen are no count of
        iterations. A tiled run (see image) gives the share of the current
        round's tiles done instead, from 0 at every round; its bar counts
        the tiles, labelled with the round.

    Ctrl-C stops the run within a fraction of a second and raises
    KeyboardInterrupt, once the plug-in has returned and let go of the
    buffers (a further Ctrl-C meanwhile asks the same again); no partial
    result is returned. Any number of threads may call thin at once. A
    plug-in failure is a RuntimeError.

    Unlike skimage.morphology.thin and skeletonize, the result is not
    always one pixel wide: run to the end, this sequential hit-or-miss
    thinning keeps more pixels, some of them in 2 x 2 blocks.
    """
    return default_plugin().thin(image, max_num_iter, parallel=parallel, progress=progress)


def plugin_info():
    """The loaded plug-in's filter name, group name, filter version, API
    version and path (a PluginInfo)."""
    return default_plugin().info()


def supported_formats():
    """The plug-in's supported-formats tree, as a Node (`.to_dict()` gives
    nested dicts)."""
    return default_plugin().supported_formats()
