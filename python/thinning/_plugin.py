"""The plug-in as this package hosts it: loaded with ctypes and reached only
through filter_plugin_lookup and marshalled trees, as any host does."""

import ctypes
import operator
import os
import queue
import signal
import threading
from collections import namedtuple
from pathlib import Path

import numpy as np

from . import _tiled, _tree

IMAGE_FILTER = b"FilterSpace.ImageFilter"
ALLOCATOR = b"FilterSpace.Allocator"
INT32_MAX = 2**31 - 1
_LIBRARY = "libthinning.so"
# How often a waiting call looks at the cells and lets Python take a signal.
_POLL_SECONDS = 0.05

PluginInfo = namedtuple("PluginInfo", "filter_name group_name filter_version api_version path")
PluginInfo.__doc__ = "Who the loaded plug-in says it is, and the file it was loaded from."

_intptr = ctypes.c_ssize_t
_u16_ptr = ctypes.POINTER(ctypes.c_uint16)
# CFUNCTYPE pointers release the GIL for the length of each call.
_signatures = {
    (IMAGE_FILTER, b"GetAPIVersion"): ctypes.CFUNCTYPE(ctypes.c_int32),
    (IMAGE_FILTER, b"GetFilterName"): ctypes.CFUNCTYPE(_u16_ptr),
    (IMAGE_FILTER, b"GetFilterGroupName"): ctypes.CFUNCTYPE(_u16_ptr),
    (IMAGE_FILTER, b"GetFilterVersion"): ctypes.CFUNCTYPE(ctypes.c_int32),
    (IMAGE_FILTER, b"GetSupportedFormats"): ctypes.CFUNCTYPE(_intptr),
    (IMAGE_FILTER, b"CreateFilterSettings"): ctypes.CFUNCTYPE(_intptr, ctypes.c_char_p,
                                                              ctypes.c_bool),
    (IMAGE_FILTER, b"ExecuteFilter"): ctypes.CFUNCTYPE(ctypes.c_bool, ctypes.c_char_p),
    (ALLOCATOR, b"ReleaseArray"): ctypes.CFUNCTYPE(None, ctypes.c_void_p),
}

# What a run needs; the identity operations are looked for when asked.
_REQUIRED = ("GetSupportedFormats", "CreateFilterSettings", "ExecuteFilter", "ReleaseArray")


def _type_of(member):
    return next(t for t, m in _signatures if m.decode() == member).decode()


def _utf16(pointer):
    if not pointer:
        return ""
    units = []
    i = 0
    while pointer[i] != 0:
        units.append(pointer[i])
        i += 1
    return np.array(units, dtype="<u2").tobytes().decode("utf-16-le", "replace")


def _iterations_limit(max_num_iter):
    if max_num_iter is None:
        return INT32_MAX  # until an iteration deletes nothing
    if not isinstance(max_num_iter, (bool, np.bool_)):
        try:
            n = operator.index(max_num_iter)
        except TypeError:
            n = None
        if n is not None and n >= 1:
            # Beyond the plug-in's 32-bit field a limit means the same as its largest value.
            return min(n, INT32_MAX)
    raise ValueError(f"max_num_iter must be None or a whole number >= 1, not {max_num_iter!r}")


def _ncore_enabled(parallel):
    """nCore!Enabled for `parallel`: a whole number N of threads gives N (1,
    one core, gives 0); anything else goes by its truth, 1 for every core
    the process may use, 0 for one."""
    if not isinstance(parallel, (bool, np.bool_)):
        try:
            n = operator.index(parallel)
        except TypeError:
            n = None
        if n is not None:
            if n < 1:
                raise ValueError(f"parallel must be True, False or a number of threads >= 1, "
                                 f"not {parallel!r}")
            return 0 if n == 1 else min(n, INT32_MAX)
    return 1 if parallel else 0


def _object_mask(image):
    """The image as something np.packbits takes, nonzero being the object."""
    if image.dtype.kind in "biu":
        return image  # packbits counts every nonzero element as a 1
    if image.dtype.kind in "fc":
        return image != 0
    return image.astype(bool)


class _Tqdm:
    """A tqdm bar of the current iteration's share beside the time elapsed.
    It starts again at every iteration. No iteration number is shown: how
    many there will be is not known, and polling sees only some restarts."""

    FORMAT = "{desc}, {elapsed} elapsed | current iteration {percentage:3.0f}% |{bar:12}|"

    def __init__(self):
        self.bar = _tqdm()(total=100, desc="thinning", bar_format=self.FORMAT, leave=False)

    def __call__(self, fraction):
        self.bar.n = round(fraction * 100)
        self.bar.refresh()

    def close(self):
        self.bar.close()


_bar_class = None


def _tqdm():
    """tqdm without its monitor thread. The bars here are refreshed at every
    poll; and a write to the terminal that fails inside tqdm leaves tqdm's
    lock taken, on which a monitor would then wait forever, at exit too."""
    global _bar_class
    try:
        from tqdm import tqdm
    except ImportError:
        raise ImportError("progress=True shows a tqdm bar, but tqdm is not installed "
                          "(Debian: apt install python3-tqdm)") from None
    if _bar_class is None or _bar_class.__base__ is not tqdm:

        class Bar(tqdm):
            monitor_interval = 0

        _bar_class = Bar
    return _bar_class


def _reporter(progress):
    if progress is None or progress is False:
        return None
    if progress is True:
        return _Tqdm()
    if callable(progress):
        return progress
    raise TypeError(f"progress must be None, True or a callable, not {progress!r}")


def _block_sigint():
    # Ctrl-C is for the calling thread; threads started from here (the
    # plug-in's pool among them) inherit the mask.
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})


class Plugin:
    """A loaded plug-in library. `path` names the file; a missing file, or
    one that is not this plug-in, is an OSError."""

    def __init__(self, path):
        self.path = os.fspath(path)
        # A bare name would make the loader search the system's folders; the
        # caller means the file of that name here.
        file = self.path if "/" in self.path else "./" + self.path
        try:
            self._lib = ctypes.CDLL(file)
        except OSError as e:
            raise OSError(f"cannot load the thinning plug-in {self.path}: {e}") from None
        try:
            lookup = self._lib.filter_plugin_lookup
        except AttributeError:
            raise OSError(f"{self.path} is not a thinning plug-in: "
                          "it has no filter_plugin_lookup") from None
        lookup.restype = ctypes.c_void_p
        lookup.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        self._fn = {}
        for (type_name, member), signature in _signatures.items():
            address = lookup(type_name, member)
            self._fn[member.decode()] = signature(address) if address else None
        for member in _REQUIRED:
            if self._fn[member] is None:
                raise OSError(f"{self.path} lacks the operation {_type_of(member)}.{member}")
        self._release = self._fn["ReleaseArray"]
        self._check_formats()

    def __reduce__(self):
        # Dask and multiprocessing send a plug-in as its path; each process loads it.
        return (Plugin, (self.path,))

    def __repr__(self):
        return f"Plugin({self.path!r})"

    def _take_tree(self, address, call, what=""):
        """Reads a tree the plug-in handed out, then gives it back."""
        if not address:
            raise RuntimeError(f"the thinning plug-in failed: {call} gave 0{what}")
        try:
            return _tree.read_at(address)
        finally:
            self._release(address)

    def _check_formats(self):
        tree = self.supported_formats()
        for pin in ("InputImage0", "OutputImage0"):
            d = tree.find(pin)
            if d is None or _value(d, "ChannelCount") != "1" or _value(d, "PixelSize") != "1":
                raise OSError(f"{self.path} does not declare one 1-bit channel for {pin}")

    def _member(self, member):
        fn = self._fn[member]
        if fn is None:
            raise OSError(f"{self.path} lacks the operation {_type_of(member)}.{member}")
        return fn

    def info(self):
        """The plug-in's identity (PluginInfo)."""
        f = {m: self._member(m) for m in ("GetFilterName", "GetFilterGroupName",
                                          "GetFilterVersion", "GetAPIVersion")}
        return PluginInfo(_utf16(f["GetFilterName"]()), _utf16(f["GetFilterGroupName"]()),
                          f["GetFilterVersion"](), f["GetAPIVersion"](), self.path)

    def supported_formats(self):
        """The plug-in's supported-formats tree (a Node)."""
        return self._take_tree(self._fn["GetSupportedFormats"](), "GetSupportedFormats")

    def thin(self, image, max_num_iter=None, *, parallel=True, progress=None):
        """thinning.thin() through this plug-in."""
        limit = _iterations_limit(max_num_iter)
        cores = _ncore_enabled(parallel)
        tiled = _tiled.dispatch(self, image, limit, cores, progress)
        if tiled is not None:
            return tiled
        report = _reporter(progress)
        try:
            return self._thin(image, limit, cores, report)
        finally:
            if isinstance(report, _Tqdm):
                report.close()

    def _thin(self, image, limit, cores, report):
        image = np.asarray(image)
        if image.ndim != 2:
            raise ValueError(f"thin takes a 2-D image; this one has shape {image.shape}")
        height, width = image.shape
        if height == 0 or width == 0:
            return np.zeros(image.shape, dtype=bool)
        if width * height > INT32_MAX:
            raise ValueError(f"an image of shape {image.shape} is too large for the plug-in, "
                             f"whose 32-bit fields take at most {INT32_MAX} pixels")

        # Bit 0 is the object: pack the mask, then invert, which also makes
        # the padding bits at the end of each row background. packbits keeps
        # a Fortran-ordered input's order; the plug-in needs rows.
        packed = np.ascontiguousarray(np.packbits(_object_mask(image), axis=1))
        np.invert(packed, out=packed)
        result = self._thin_packed(packed, width, limit, cores, report=report, kind="image")
        np.invert(result, out=result)
        return np.unpackbits(result, axis=1, count=width).view(bool)

    def _thin_packed(self, packed, width, limit, cores, cells=None, report=None,
                     kind="window"):
        """One call on rows already in the plug-in's layout (C-contiguous
        uint8, bit 0 the object, padding bits 1); returns the thinned rows
        in the same layout (`packed` itself when the plug-in ran in place).
        The tiler calls this per window, so a window is never unpacked.
        `cores` is nCore!Enabled as _ncore_enabled gives it; `cells` (int32
        * 3) lets the caller raise the abort cell from another thread;
        `report` is polled progress; `kind` names the rows in errors."""
        height, stride = packed.shape
        result = np.empty(packed.shape, np.uint8)
        if cells is None:
            cells = (ctypes.c_int32 * 3)()
        cell = ctypes.addressof(cells)
        root = host_tree(width, height, stride, packed.ctypes.data, result.ctypes.data, limit)
        what = f" for a {width} x {height} {kind}"
        settings = self._take_tree(self._fn["CreateFilterSettings"](_tree.marshal(root), True),
                                   "CreateFilterSettings", what)
        out = settings.find("OutputImage0")
        out_data = _int(out, "Data")
        # The plug-in may name our output buffer, our input (a run in place)
        # or a buffer of its own, which we copy and give back.
        if out_data == packed.ctypes.data:
            result = packed
        theirs = out_data not in (0, result.ctypes.data)
        try:
            if (out is None or _int(out, "Width") != width or _int(out, "Height") != height
                    or (_int(out, "Stride") or 0) < stride or not out_data):
                raise RuntimeError(f"the thinning plug-in's settings{what} have no usable "
                                   "output image descriptor")
            settings.set("Processing_Ptr", cell)
            settings.set("Processing_Size", cell + 4)
            settings.set("nCore!KillSignal", cell + 8)
            settings.set("nCore!Enabled", cores)
            if not self._run(_tree.marshal(settings), cells, report, (packed, result)):
                raise RuntimeError(f"the thinning plug-in failed: ExecuteFilter gave false{what}")
            if theirs:
                out_stride = _int(out, "Stride")
                view = (ctypes.c_uint8 * (out_stride * height)).from_address(out_data)
                rows = np.frombuffer(view, np.uint8).reshape(height, out_stride)
                np.copyto(result, rows[:, :stride])
        finally:
            if theirs:
                self._release(out_data)
        return result

    def _run(self, tree, cells, report, buffers):
        """ExecuteFilter on a worker thread while this thread polls the cells
        and can take Ctrl-C. Whatever interrupts the wait raises the abort
        cell, and nothing leaves here before ExecuteFilter has returned: the
        plug-in may go on writing the output and the cells until then."""
        execute = self._fn["ExecuteFilter"]
        # The worker takes the first order only: True runs the filter, False
        # sends it away untouched (a caller interrupted before it said go).
        orders = queue.SimpleQueue()
        # Set once ExecuteFilter has returned, or once it is known it never
        # will run. Thread.join and is_alive are no such sign: in Python
        # 3.11 a Ctrl-C inside join marks a running thread as stopped.
        done = threading.Event()
        outcome = []

        def work(kept):
            # `kept` holds the tree, images and cells while the plug-in may
            # use them, whatever happens to the caller's frame meanwhile.
            try:
                _block_sigint()
                if orders.get():
                    outcome.append(execute(tree))
            finally:
                done.set()

        worker = threading.Thread(target=work, args=((tree, cells, *buffers),),
                                  name="thinning.ExecuteFilter", daemon=True)
        # Until the worker has started there is nothing to wait for: the
        # False order sends it away untouched if it starts after all.
        started = False
        try:
            worker.start()
            started = True
            orders.put(True)
            shown = None
            while not done.wait(_POLL_SECONDS):
                if report is not None:
                    total = cells[1]
                    fraction = min(1.0, cells[0] / (8 * total)) if total > 0 else 0.0
                    if fraction != shown:
                        shown = fraction
                        report(fraction)
        except BaseException:
            while True:
                try:
                    orders.put(False)
                    # Aligned 32-bit stores are atomic on every platform this loads on.
                    cells[2] = 1
                    if started:
                        done.wait()
                    break
                except BaseException:
                    # A further Ctrl-C: the plug-in is still in the buffers,
                    # so ask again and go on waiting.
                    continue
            raise
        ok = bool(outcome and outcome[0])
        if ok and report is not None:
            report(1.0)
        return ok


def host_tree(width, height, stride, input_data, output_data, limit):
    """The tree a run starts from: both image descriptors (packed 1-bit rows
    at these locations) and the iteration limit."""
    root = _tree.Node()
    for key, pin, data in (("InputImage0", "Input", input_data),
                           ("OutputImage0", "Output", output_data)):
        d = root.add(key)
        for k, v in (("PinName", pin), ("Width", width), ("Height", height), ("Stride", stride),
                     ("Packed", 1), ("Interleaved", 1), ("ChannelCount", 1), ("PixelSize", 1),
                     ("Data", data)):
            d.add(k, v)
        d.add("ChannelsBitAllocation").add("Channel0", 1)
    root.add("Run_Local", 0)  # into the host's output buffer: the input stays as it is
    root.add("FilteringIterationsLimit", limit)
    return root


def _value(node, key):
    child = node.find(key) if node is not None else None
    return None if child is None else child.value.strip()


def _int(node, key):
    try:
        return int(_value(node, key))
    except (TypeError, ValueError):
        return None


def _candidates():
    """Where the plug-in is looked for, in order: the copy installed in the
    package, else THINNING_PLUGIN, else the build trees beside the source.
    Each comes with whether it was named explicitly (then it is tried even
    when it does not exist, so that the error says why)."""
    here = Path(__file__).resolve().parent
    yield here / "_lib" / _LIBRARY, False
    env = os.environ.get("THINNING_PLUGIN")
    if env:
        yield Path(env), True
    else:
        for tree in ("release", "normal"):
            yield here.parent.parent / "build" / tree / "bin" / _LIBRARY, False


_default = None
_default_lock = threading.Lock()


def default_plugin():
    """The plug-in the module functions use, loaded on first need."""
    global _default
    with _default_lock:
        if _default is None:
            tried = []
            for path, explicit in _candidates():
                tried.append(str(path))
                if explicit or path.is_file():
                    try:
                        _default = Plugin(path)
                    except OSError as e:
                        raise OSError(f"{e} (tried: {', '.join(tried)})") from None
                    break
            else:
                raise OSError(f"the thinning plug-in ({_LIBRARY}) was not found; tried: "
                              f"{', '.join(tried)}")
        return _default
