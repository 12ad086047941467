"""The package's own marshaller against the documented wire format."""
import struct

import pytest

from thinning import Node
from thinning._tree import marshal, unmarshal

# A root with one child "Width" = "640": 52 bytes, size field 48.
WORKED_EXAMPLE = bytes.fromhex(
    "30000000" "00000000" "00000000" "00000000" "01000000"
    "05000000" "5700690064007400680000" "000000" "03000000" "360034003000" "00000000")


def test_the_documented_example_byte_for_byte_both_ways():
    root = Node()
    root.add("Width", 640)
    assert marshal(root) == WORKED_EXAMPLE
    back = unmarshal(WORKED_EXAMPLE)
    assert (back.name, back.value, [(c.name, c.value) for c in back]) == ("", "", [("Width", "640")])


def test_an_empty_node_is_twenty_bytes():
    assert marshal(Node()) == struct.pack("<5i", 16, 0, 0, 0, 0)


def test_every_code_unit_survives_and_children_keep_their_order():
    root = Node("Gyökér", "ő\x00", attributes="\U0001F600 \udc00")
    a = root.add("A", "1")
    a.add("A1", "").add("deep", "ű")
    root.add("B", "2")
    data = marshal(root)
    assert "ő".encode("utf-16-le") == b"\x51\x01"
    assert struct.unpack_from("<i", data)[0] == len(data) - 4
    back = unmarshal(data)
    assert (back.name, back.value, back.attributes) == (root.name, root.value, root.attributes)
    assert [c.name for c in back] == ["A", "B"]
    assert back["A"]["A1"]["deep"].value == "ű"


@pytest.mark.parametrize("data, children", [
    pytest.param(WORKED_EXAMPLE[:30], [], id="cut where the child cannot start"),
    pytest.param(struct.pack("<i", 40) + WORKED_EXAMPLE[4:], [("Width", "")],
                 id="size short of the child's value"),
    pytest.param(struct.pack("<i", -5) + WORKED_EXAMPLE[4:], [], id="negative size"),
    pytest.param(struct.pack("<ii", 12, 100) + WORKED_EXAMPLE[8:], [], id="name past the end"),
    pytest.param(WORKED_EXAMPLE + b"\x00" * 8, [("Width", "640")], id="bytes past the end"),
])
def test_a_short_buffer_gives_the_tree_as_far_as_it_goes(data, children):
    root = unmarshal(data)
    assert root.name == "" and [(c.name, c.value) for c in root] == children


def test_names_match_ignoring_the_case_of_ascii_letters_only():
    root = Node()
    root.add("nCore!Enabled", 1)
    root.add("Ábra", 2)
    assert root["NCORE!enabled"].value == "1"
    assert root.find("ábra") is None
    root.set("ncore!enabled", 0)
    assert [(c.name, c.value) for c in root] == [("nCore!Enabled", "0"), ("Ábra", "2")]
