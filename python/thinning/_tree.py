"""The settings tree and its marshalled form, the one format the plug-in reads
and writes.

A marshalled tree is ``size:int32`` followed by the root's record; a record is
``name attributes value:string count:int32`` and then ``count`` child records,
depth first. Every integer is signed 32-bit little-endian, a string is its
length in UTF-16 code units followed by the code units (UTF-16LE).
"""

import ctypes
import struct

_INT = struct.Struct("<i")
_ASCII_FOLD = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")
# The smallest record: three empty strings and a child count.
_MIN_RECORD = 16


def _fold(name):
    # The plug-in matches names ignoring the case of ASCII letters only.
    return name.translate(_ASCII_FOLD)


class Node:
    """One node of a settings tree: a name, an attributes text, a value text
    and an ordered list of children."""

    __slots__ = ("name", "attributes", "value", "children")

    def __init__(self, name="", value="", attributes="", children=None):
        self.name = name
        self.value = value
        self.attributes = attributes
        self.children = [] if children is None else children

    def find(self, name):
        """The first child called `name` (ASCII letters in either case), or None."""
        key = _fold(name)
        for child in self.children:
            if _fold(child.name) == key:
                return child
        return None

    def __getitem__(self, name):
        child = self.find(name)
        if child is None:
            raise KeyError(name)
        return child

    def __contains__(self, name):
        return self.find(name) is not None

    def __iter__(self):
        return iter(self.children)

    def add(self, name, value=""):
        """Appends a new child and returns it."""
        child = Node(name, str(value))
        self.children.append(child)
        return child

    def set(self, name, value):
        """Gives the first child called `name` this value, adding it if missing."""
        child = self.find(name)
        if child is None:
            return self.add(name, value)
        child.value = str(value)
        return child

    def to_dict(self):
        """The subtree as nested dicts: a leaf is its value, any other node a
        dict of its children by name (the first of equal names wins)."""
        if not self.children:
            return self.value
        out = {}
        for child in self.children:
            out.setdefault(child.name, child.to_dict())
        return out

    def __repr__(self):
        if self.children:
            return f"Node({self.name!r}, {len(self.children)} children)"
        return f"Node({self.name!r}, {self.value!r})"


def _string(text):
    units = text.encode("utf-16-le", "surrogatepass")
    return _INT.pack(len(units) // 2) + units


def marshal(root):
    """The tree as a marshalled buffer (bytes)."""
    parts = [b""]  # the size field, filled in at the end
    stack = [root]
    while stack:
        node = stack.pop()
        parts += (_string(node.name), _string(node.attributes), _string(node.value),
                  _INT.pack(len(node.children)))
        stack.extend(reversed(node.children))
    body = b"".join(parts)
    return _INT.pack(len(body)) + body


class _Reader:
    """Reads records without going past the end the header declares."""

    def __init__(self, data):
        self.data = data
        self.pos = 4
        self.left = max(0, min(_INT.unpack_from(data, 0)[0], len(data) - 4))

    def integer(self):
        if self.left < 4:
            self.left = 0
            return 0
        value = _INT.unpack_from(self.data, self.pos)[0]
        self.pos += 4
        self.left -= 4
        return value

    def string(self):
        units = self.integer()
        if units <= 0:
            return ""
        if 2 * units > self.left:
            self.left = 0
            return ""
        end = self.pos + 2 * units
        text = self.data[self.pos:end].decode("utf-16-le", "surrogatepass")
        self.pos = end
        self.left -= 2 * units
        return text

    def record(self, node):
        node.name = self.string()
        node.attributes = self.string()
        node.value = self.string()
        return self.integer()


def unmarshal(data):
    """The tree a marshalled buffer (bytes) holds. A truncated buffer gives
    the tree as far as it goes."""
    if len(data) < 4:
        return Node()
    reader = _Reader(data)
    root = Node()
    stack = [[root, reader.record(root)]]
    while stack:
        top = stack[-1]
        if top[1] <= 0 or reader.left < _MIN_RECORD:
            stack.pop()
            continue
        top[1] -= 1
        child = Node()
        top[0].children.append(child)
        stack.append([child, reader.record(child)])
    return root


def read_at(address):
    """The tree a marshalled buffer at a memory location holds (the buffer is
    only read)."""
    size = _INT.unpack(ctypes.string_at(address, 4))[0]
    return unmarshal(ctypes.string_at(address, 4 + max(0, size)))
