"""The record classes, their member conversions and masked views, on the small records of
the reflection tests (one member of every kind, nesting two deep, NaN defaults), which the
test extension registers with the module's own binder."""
import copy
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _vorn_pybind as vorn
import _vorn_probe as probe

NUL = "\x00"
OUTER_NAMES = ["node", "mode", "inner", "name", "offset", "fault", "angle", "table", "count", "big", "duty",
               "temp", "control"]


@pytest.fixture
def outer():
    return probe.outer_t()


def test_class_options(outer):
    assert probe.outer_t.__module__ == "_vorn_probe"
    with pytest.raises(TypeError):
        probe.outer_t(1)
    with pytest.raises(AttributeError):
        outer.not_a_member = 1
    with pytest.raises(TypeError):
        hash(outer)
    with pytest.raises(AttributeError):
        del outer.count
    assert probe.outer_t.count.__doc__ == ""


def test_docstring():
    doc = ("node: node id\nmode: angle source\ninner: nested settings\nname: device name\noffset: signed offset\n"
           "fault: last fault\nangle: electrical angle\ntable: calibration table\ncount: sample count\n"
           "big: large counter\nduty: maximum duty\ntemp: temperature limit\ncontrol: control mode\n")
    assert probe.outer_t.__doc__ == doc
    assert probe.outer_t().__doc__ == doc
    assert probe.outer_t_fview.__doc__ == doc
    assert probe.inner_t.__doc__ == "gain: loop gain\nlimit: current limit\nenabled: \n"


def test_wrapping_again_changes_nothing():
    assert probe.inner_t is probe.outer_t().inner.__class__
    assert type(probe.outer_t().fault) is vorn.FaultType
    assert type(probe.outer_t().mode) is vorn.sensor_mode_t


@pytest.mark.parametrize("name, value", [
    ("node", b"\x07"), ("offset", -5), ("count", 1000), ("big", 4000000000), ("name", [NUL] * 32),
    ("table", [b"\x00"] * 15),
])
def test_plain_defaults(outer, name, value):
    assert getattr(outer, name) == value
    assert type(getattr(outer, name)) is type(value)


@pytest.mark.parametrize("name, cls, value", [
    ("duty", vorn.dutycycles, 0.949999988079071), ("temp", vorn.celsius, 80.0), ("angle", vorn.degrees, 0.0),
])
def test_unit_members_read_through_a_property_are_copies(outer, name, cls, value):
    read = getattr(outer, name)
    assert type(read) is cls and float(read) == value
    setattr(outer, name, cls(0.5))
    assert float(read) == value
    read *= 2                                   # in place, on the copy only
    assert float(read) == value * 2 and float(getattr(outer, name)) == 0.5


# member, accepted value, what reads back
GOOD_WRITES = [
    ("node", "A", b"A"), ("node", b"\x05", b"\x05"), ("node", bytearray(b"z"), b"z"), ("node", "\u00e9", b"\xe9"),
    ("offset", -32768, -32768), ("offset", True, 1), ("count", 65535, 65535), ("big", 2 ** 32 - 1, 2 ** 32 - 1),
    ("name", "x" * 32, ["x"] * 32), ("name", ["\u00e9"] + [NUL] * 31, ["\u00e9"] + [NUL] * 31),
    ("table", [b"\x01"] * 15, [b"\x01"] * 15), ("table", "abcdefghijklmno", [bytes([c]) for c in b"abcdefghijklmno"]),
    ("duty", 0.5, vorn.dutycycles(0.5)), ("duty", vorn.dutycycles(0.25), vorn.dutycycles(0.25)),
    ("temp", vorn.celsius(20), vorn.celsius(20)), ("angle", vorn.degrees(90), vorn.degrees(90)),
    ("mode", vorn.sensor_mode_t.HFI, vorn.sensor_mode_t.HFI), ("fault", vorn.FaultType.Encoder, vorn.FaultType.Encoder),
]


@pytest.mark.parametrize("name, value, expected", GOOD_WRITES)
def test_property_writes(outer, name, value, expected):
    setattr(outer, name, value)
    assert getattr(outer, name) == expected


@pytest.mark.parametrize("name, value, error, text", [
    ("node", 7, TypeError, ""), ("node", "", ValueError, "Cannot convert empty string to a character"),
    ("node", "ab", ValueError, "Expected a character, but multi-character string found"),
    ("node", "\u20ac", ValueError, "Character code point not in range(0x100)"),
    ("node", None, ValueError, "Cannot convert None to a character"),
    ("offset", 1.0, TypeError, ""), ("offset", 32768, TypeError, ""), ("count", -1, TypeError, ""),
    ("big", 2 ** 32, TypeError, ""), ("name", ["a"] * 31, TypeError, ""),
    ("name", ["ab"] + [NUL] * 31, ValueError, "multi-character"), ("table", [1] * 15, TypeError, ""),
    ("temp", 20.0, TypeError, ""), ("temp", vorn.watts(1), TypeError, ""), ("temp", None, TypeError, ""),
    ("duty", 1, TypeError, ""), ("mode", 2, TypeError, ""), ("mode", vorn.FaultType.Encoder, TypeError, ""),
    ("mode", None, TypeError, ""), ("inner", None, TypeError, ""), ("angle", 3.0, TypeError, ""),
])
def test_property_write_errors_leave_the_member(outer, name, value, error, text):
    before = copy.deepcopy(outer)
    with pytest.raises(error) as caught:
        setattr(outer, name, value)
    assert text in str(caught.value)
    assert outer == before


def test_enum_member_refers_into_the_record(outer):
    mode = outer.mode
    outer.mode = vorn.sensor_mode_t.HFI_START
    assert mode == vorn.sensor_mode_t.HFI_START


def test_nested_member_refers_into_the_record():
    holder = probe.holder_t()
    inner = holder.outer.inner
    inner.gain = 0.25
    assert holder.outer.inner.gain == 0.25
    replacement = probe.inner_t()
    replacement.gain = 0.75
    holder.outer.inner = replacement          # copied whole
    replacement.gain = 0.1
    assert holder.outer.inner.gain == 0.75
    assert inner.gain == 0.75


def test_byte_angle_keeps_degrees_in_memory(outer):
    outer.angle = vorn.degrees(90)
    assert float(outer.angle) == 90.0
    other = probe.outer_t()
    other.deserialize(outer.serialize())
    assert float(other.angle) == pytest.approx(89.28)   # 62 steps of 1.44 degrees


# ---------------------------------------------------------------------------
# Value, text and mapping operations
# ---------------------------------------------------------------------------

def test_length_and_keys(outer):
    assert len(outer) == 13 and len(probe.inner_t()) == 3
    assert list(outer.as_dict()) == OUTER_NAMES


@pytest.mark.parametrize("key", ["node", b"node", bytearray(b"node"), 0])
def test_item_read_by_name_or_position(outer, key):
    assert outer[key] == b"\x07"


@pytest.mark.parametrize("key, error, text", [
    ("Node", KeyError, "key 'Node' does not exist"), ("", KeyError, "key '' does not exist"),
    (13, KeyError, "key '13' does not exist"), (-1, TypeError, ""), (1.0, TypeError, ""), (None, TypeError, ""),
    (2 ** 64, TypeError, ""),
])
def test_item_key_errors(outer, key, error, text):
    with pytest.raises(error) as caught:
        outer[key]
    assert text in str(caught.value)
    with pytest.raises(error):
        outer[key] = b"\x01"


@pytest.mark.parametrize("key, value, expected", [
    ("node", b"\x05", b"\x05"), (0, "A", b"A"), ("offset", 7, 7), ("count", np.uint16(9), 9),
    ("temp", vorn.celsius(3), vorn.celsius(3)), ("duty", 0.5, vorn.dutycycles(0.5)),
    ("name", "y" * 32, ["y"] * 32), ("mode", vorn.sensor_mode_t.HFI, vorn.sensor_mode_t.HFI),
])
def test_item_writes(outer, key, value, expected):
    outer[key] = value
    assert outer[key] == expected


CAST_FAILURE = "Unable to cast Python instance to C++ type (compile in debug mode for details)"
NO_MATCH = "__setitem__(): incompatible function arguments"


@pytest.mark.parametrize("key, value, error, text", [
    ("node", 5, RuntimeError, CAST_FAILURE), ("node", "", ValueError, "empty string"),
    ("node", None, ValueError, "Cannot convert None to a character"),
    (4, 1.5, RuntimeError, CAST_FAILURE), ("offset", None, RuntimeError, CAST_FAILURE),
    ("name", ["a"] * 31, RuntimeError, CAST_FAILURE), ("name", None, RuntimeError, CAST_FAILURE),
    ("name", ["ab"] * 32, ValueError, "multi-character"),
    ("temp", 1.0, RuntimeError, CAST_FAILURE), ("temp", vorn.watts(1), RuntimeError, CAST_FAILURE),
    ("mode", 1, RuntimeError, CAST_FAILURE), ("inner", probe.outer_t(), RuntimeError, CAST_FAILURE),
    ("big", 2 ** 32, RuntimeError, CAST_FAILURE),
    # None for a class-typed member matches no overload of the assignment
    ("temp", None, TypeError, NO_MATCH), ("angle", None, TypeError, NO_MATCH), ("mode", None, TypeError, NO_MATCH),
    ("inner", None, TypeError, NO_MATCH),
])
def test_item_write_errors_leave_the_member(outer, key, value, error, text):
    before = copy.deepcopy(outer)
    with pytest.raises(error) as caught:
        outer[key] = value
    assert str(caught.value) == text if error is RuntimeError else text in str(caught.value)
    assert outer == before


def test_item_values_of_class_kinds_refer_into_the_record(outer):
    temp, mode, inner = outer["temp"], outer["mode"], outer["inner"]
    outer.temp = vorn.celsius(5)
    outer.mode = vorn.sensor_mode_t.HFI
    inner["gain"] = 0.125
    assert float(temp) == 5.0 and mode == vorn.sensor_mode_t.HFI and outer.inner.gain == 0.125
    temp *= 2                                   # in place: writes the member
    assert float(outer.temp) == 10.0
    as_dict = outer.as_dict()
    outer.count = 3
    assert as_dict["count"] == 1000 and as_dict["inner"].gain == 0.125


def test_iteration_reads_positions_and_ends_in_key_error(outer):
    with pytest.raises(KeyError, match="key '13' does not exist"):
        list(outer)
    assert b"\x07" in outer


def test_equality_and_copies(outer):
    other = probe.outer_t()
    assert outer == other and not (outer != other)
    other.offset = 1
    assert outer != other and not (outer == other)
    for duplicate in (copy.deepcopy(outer), outer.__deepcopy__({})):
        assert type(duplicate) is probe.outer_t and duplicate == outer and duplicate is not outer
        duplicate.count = 1
        assert outer.count == 1000
    with pytest.raises(TypeError):
        outer.__deepcopy__(None)
    assert (outer == 5) is False and (outer != None) is True  # noqa: E711


def test_unit_members_compare_within_epsilon():
    a, b = probe.inner_t(), probe.inner_t()
    b.limit = vorn.amperes(np.nextafter(np.float32(2.0), np.float32(3.0)))
    assert a == b and a.differing_members(b) == []
    b.gain = float(np.nextafter(np.float32(0.5), np.float32(1.0)))
    assert a != b and a.differing_members(b) == ["gain"]


def test_nan_records_are_unequal_to_themselves():
    record = probe.nan_record_t()
    assert not (record == record) and record != record
    assert record.differing_members(record) == ["reading"]
    assert record.differences(record) == "reading: nan vs nan\n"
    assert record.non_default_values(0) == ["reading"] and not record.has_all_default_values(0)
    assert record.non_default_values(0b11) == [] and record.has_all_default_values(0b11)


def test_text_form():
    text = str(probe.holder_t())
    lines = text.split("\n")
    assert lines[0] == "outer: " and lines[1] == "  node: 7" and lines[3] == "  inner: "
    assert lines[4] == "    gain: 0.5" and lines[-2] == "after: 1" and text.endswith("\n")
    assert len(lines) == 1 + 13 + 3 + 1 + 1


# ---------------------------------------------------------------------------
# Binary form, defaults and differences
# ---------------------------------------------------------------------------

def test_serial_size_and_round_trip(outer):
    assert probe.outer_t.get_serial_size() == outer.get_serial_size() == 77
    assert probe.holder_t.get_serial_size() == 81
    outer.name = "unit-7" + NUL * 26
    outer.temp = vorn.celsius(-40)
    data = outer.serialize()
    assert type(data) is bytes and len(data) == 77
    other = probe.outer_t()
    assert other.deserialize(data + b"tail") == 77
    assert other.serialize() == data and other == outer


def test_inner_binary_form():
    assert probe.inner_t().serialize() == bytes.fromhex("0000003f" "00000040" "01")


def test_boolean_byte():
    record = probe.inner_t()
    record.deserialize(bytes.fromhex("00000000" "00000000" "02"))
    assert record.enabled is True and record.serialize()[-1] == 1


@pytest.mark.parametrize("length, text", [
    (0, "gain: no data left for deserialization of reflexio_test::inner_t"),
    (4, "limit: no data left for deserialization of reflexio_test::inner_t"),
    (6, "limit: not enough data for deserialization of reflexio_test::inner_t required 8 bytes, found 6"),
])
def test_deserialize_errors_keep_what_was_read(length, text):
    record = probe.inner_t()
    with pytest.raises(RuntimeError) as caught:
        record.deserialize(bytes.fromhex("0000803f" "00004040" "00")[:length])
    assert str(caught.value).endswith(text)
    assert "thrown from" in str(caught.value)
    assert record.gain == (1.0 if length >= 4 else 0.5) and float(record.limit) == 2.0


def test_deserialize_reads_records_nested_two_deep_on_their_own():
    source = probe.holder_t()
    source.outer.node = b"\x09"
    source.outer.inner.gain = 0.25
    record = probe.holder_t()
    with pytest.raises(RuntimeError) as caught:
        record.deserialize(source.serialize()[:5])
    assert str(caught.value).endswith(
        "gain: not enough data for deserialization of reflexio_test::inner_t required 4 bytes, found 3")
    assert record.outer.node == b"\x09" and record.outer.inner.gain == 0.5
    with pytest.raises(RuntimeError) as caught:
        record.deserialize(source.serialize()[:6])
    assert str(caught.value).endswith("limit: no data left for deserialization of reflexio_test::inner_t")
    assert record.outer.inner.gain == 0.25


@pytest.mark.parametrize("data", [bytearray(9), memoryview(bytes(9)), "x" * 9, None])
def test_deserialize_takes_bytes_only(data):
    record = probe.inner_t()
    with pytest.raises(TypeError):
        record.deserialize(data)
    assert record == probe.inner_t()


def test_defaults_and_differences():
    a, b = probe.inner_t(), probe.inner_t()
    assert a.non_default_values(0) == [] and a.has_all_default_values(0)
    b.limit = vorn.amperes(5)
    assert a.differing_members(b) == b.differing_members(a) == ["limit"]
    assert a.differences(b) == "limit: 2 A vs 5 A\n"
    assert b.non_default_values(0) == ["limit"] and not b.has_all_default_values(0)
    assert b.non_default_values(0b010) == [] and b.has_all_default_values(0b010)
    for mask in (1.0, "1"):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            b.non_default_values(mask)
    for mask, text in ((-1, "the member mask -1 is negative"),
                       (0b1000, r"the member mask 0x8 sets bit 3, but the record has 3 members \(bits 0 to 2\)")):
        with pytest.raises(TypeError, match=text):
            b.non_default_values(mask)
        with pytest.raises(TypeError, match=text):
            b.has_all_default_values(mask)
    for other in (None, probe.outer_t()):
        with pytest.raises(TypeError):
            a.differences(other)


def test_nested_difference_spans_the_nested_block():
    a, b = probe.holder_t(), probe.holder_t()
    b.outer.inner.gain = 0.25
    text = a.differences(b)
    assert text.startswith("outer: node: 7\nmode: ENCODER\ninner: \n  gain: 0.5\n")
    assert "\n vs node: 7\n" in text and text.endswith("control: None\n\n")


# ---------------------------------------------------------------------------
# NumPy dtype
# ---------------------------------------------------------------------------

def test_dtype_fields():
    dtype = probe.outer_t.dtype
    assert dtype is probe.outer_t().dtype and dtype.itemsize == 100
    fields = {name: (dtype.fields[name][0], dtype.fields[name][1]) for name in dtype.names}
    assert list(dtype.names) == OUTER_NAMES
    assert fields["node"] == (np.dtype("u1"), 0) and fields["mode"] == (np.dtype("<i4"), 4)
    assert fields["inner"] == (probe.inner_t.dtype, 12) and fields["name"] == (np.dtype("S32"), 24)
    assert fields["offset"] == (np.dtype("<i2"), 56) and fields["fault"] == (np.dtype("i1"), 58)
    assert fields["angle"] == (np.dtype("<f4"), 60) and fields["table"] == (np.dtype(("u1", (15,))), 64)
    assert fields["count"] == (np.dtype("<u2"), 80) and fields["big"] == (np.dtype("<u4"), 84)
    assert fields["temp"] == (np.dtype("<f4"), 92) and fields["control"] == (np.dtype("u1"), 96)


def test_numpy_scalar_converts_to_a_record():
    array = np.zeros(1, dtype=probe.inner_t.dtype)
    array[0]["gain"], array[0]["limit"], array[0]["enabled"] = 0.5, 2.0, True
    assert probe.inner_t() == array[0]
    holder = probe.holder_t()
    array[0]["gain"] = 0.75
    holder.outer.inner = array[0]
    assert holder.outer.inner.gain == 0.75


# ---------------------------------------------------------------------------
# Masked views
# ---------------------------------------------------------------------------

@pytest.fixture
def view(outer):
    outer.count = 7
    populated = {"node", "count", "temp", "control"}
    mask = sum(1 << i for i, name in enumerate(OUTER_NAMES) if name not in populated)
    return probe.outer_view(outer, mask)


def test_view_attributes_are_the_populated_members(view):
    assert type(view) is probe.outer_t_fview
    assert list(vars(view)) == ["node", "count", "temp", "control"]
    assert view.count == 7 and view.node == b"\x07" and view.temp == vorn.celsius(80)
    assert len(view) == 4
    assert str(view) == "node: 7\ncount: 7\ntemp: 80 degC\ncontrol: None\n"
    assert not hasattr(view, "offset")


def test_view_item_access(view):
    assert view["count"] == 7
    for key in ("offset", "nothing"):
        with pytest.raises(KeyError, match="key '%s' does not exist" % key):
            view[key]
        with pytest.raises(KeyError):
            view[key] = 1
    view["count"] = 9
    assert view["count"] == 9 and view.count == 7 and view.object().count == 9 and "count: 9" in str(view)
    for key in (0, None):
        with pytest.raises(TypeError):
            view[key]
    with pytest.raises(TypeError):
        list(view)


def test_view_object_is_a_copy_with_stale_members(view):
    record = view.object()
    assert type(record) is probe.outer_t and record.offset == -5 and record.count == 7
    record.count = 1
    assert view["count"] == 7


def test_view_attributes_change_nothing(view):
    view.count = 100
    view.extra = "x"
    assert view["count"] == 7 and len(view) == 4


def test_view_without_populated_members(outer):
    empty = probe.outer_view(outer, (1 << 13) - 1)
    assert len(empty) == 0 and str(empty) == "" and vars(empty) == {}
    with pytest.raises(KeyError):
        empty["node"]
    assert empty.object() == outer


def test_view_class_has_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined"):
        probe.outer_t_fview()


# ---------------------------------------------------------------------------
# Objects that refer into a record keep it alive
# ---------------------------------------------------------------------------

KEEP_ALIVE = """
import gc
import _vorn_pybind as vorn
import _vorn_probe as probe

def fresh():
    return probe.outer_t()


def view():
    return probe.outer_view(probe.outer_t(), 0)


# Each object is taken from a record (or view) that nothing else holds.
objects = [fresh()["temp"], fresh()["inner"], fresh()["mode"], fresh().inner["limit"], fresh().as_dict()["temp"],
           fresh().as_dict()["inner"], view()["temp"], view()["inner"], view()["mode"], fresh().mode,
           probe.holder_t().outer.inner, fresh().temp]
gc.collect()
filler = [probe.outer_t() for _ in range(1000)]       # would reuse memory freed too early
for record in filler:
    record.temp = vorn.celsius(-1)
    record.inner.gain = -1.0
for obj in objects:
    str(obj)
objects[0] *= 3
objects[1].gain = 0.25
print(float(objects[0]), objects[1].gain, objects[2].name, objects[3], objects[4], objects[5].gain, objects[6],
      objects[7].gain, objects[8].name, objects[9].name, objects[10].gain, objects[11])
"""


def test_member_objects_keep_their_record_alive():
    # glibc fills memory freed too early with a pattern, so a stale read shows
    env = dict(os.environ, MALLOC_PERTURB_="165")
    out = subprocess.run([sys.executable, "-X", "dev", "-c", textwrap.dedent(KEEP_ALIVE)], capture_output=True,
                         text=True, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["240.0", "0.25", "ENCODER", "2", "A", "80", "degC", "0.5", "80", "degC", "0.5",
                                  "ENCODER", "ENCODER", "0.5", "80", "degC"]
