"""Conversions at the boundary: one byte, byte strings, durations, and the array classes."""
import datetime

import pytest

import _vorn_pybind as vorn
import _vorn_probe as probe

NAME_ARRAY = getattr(vorn, "std::array<char, 32ul>")
BYTE_ARRAY = getattr(vorn, "std::array<unsigned char, 15ul>")


@pytest.mark.parametrize("value, byte", [
    ("A", 0x41), (b"A", 0x41), (bytearray(b"A"), 0x41), ("\u00e9", 0xE9), ("\u00e9".encode(), 0xE9),
    ("\x00", 0), (b"\xff", 0xFF),
])
def test_one_byte_in(value, byte):
    assert probe.byte_value(value) == byte
    assert probe.echo_byte(value) == bytes([byte])


@pytest.mark.parametrize("value, error, text", [
    ("\u20ac", ValueError, "Character code point not in range(0x100)"),
    ("AB", ValueError, "Expected a character, but multi-character string found"),
    ("", ValueError, "Cannot convert empty string to a character"),
    (None, ValueError, "Cannot convert None to a character"),
    (65, TypeError, "incompatible function arguments"),
    (1.0, TypeError, "incompatible function arguments"),
])
def test_one_byte_errors(value, error, text):
    with pytest.raises(error) as caught:
        probe.byte_value(value)
    assert text in str(caught.value)


@pytest.mark.parametrize("value, result", [("abc", b"abc"), ("\u00e9", b"\xc3\xa9"), (b"\x00\xff", b"\x00\xff"),
                                           (bytearray(b"xy"), b"xy")])
def test_byte_string(value, result):
    assert probe.echo_byte_string(value) == result


@pytest.mark.parametrize("value", [1, None, ["a"], "\ud800"])
def test_byte_string_refuses(value):
    with pytest.raises(TypeError):
        probe.echo_byte_string(value)


@pytest.mark.parametrize("value, ms, us", [
    (0.0015, 1, 1500), (datetime.timedelta(microseconds=1999), 1, 1999),
    (datetime.timedelta(microseconds=-1), 0, -1), (-0.0019, -1, -1900),
    (datetime.timedelta(days=2, seconds=3), 172803000, 172803000000),
])
def test_durations(value, ms, us):
    assert probe.milliseconds(value) == ms
    assert probe.microseconds(value) == us


@pytest.mark.parametrize("value, error, text", [
    # An int of seconds is easily taken for milliseconds: the message names both forms.
    (1, TypeError, "a duration is a datetime.timedelta or a float number of seconds, not the int 1"),
    ("1", TypeError, "incompatible function arguments"), (1e300, OverflowError, "does not fit"),
    (1e10, OverflowError, "does not fit the clocks"),  # 317 years
    (float("nan"), OverflowError, "does not fit"), (float("-inf"), OverflowError, "does not fit"),
])
def test_duration_errors(value, error, text):
    with pytest.raises(error, match=text):
        probe.milliseconds(value)


LONGEST_US = (2 ** 63 - 1) // 1000  # the clocks count nanoseconds


@pytest.mark.parametrize("value, ms, us", [
    # Counted exactly, where a float of microseconds would round; None: OverflowError.
    (datetime.timedelta(microseconds=LONGEST_US), LONGEST_US // 1000, LONGEST_US),
    (datetime.timedelta(microseconds=-LONGEST_US), -(LONGEST_US // 1000), -LONGEST_US),
    (datetime.timedelta(microseconds=LONGEST_US + 1), LONGEST_US // 1000, None),
    (datetime.timedelta(days=106752), None, None), (datetime.timedelta.max, None, None),
    (datetime.timedelta.min, None, None), (datetime.timedelta(microseconds=2 ** 64 + 1e6), None, None),
])
def test_timedeltas_are_counted_exactly_or_overflow(value, ms, us):
    for convert, expected in ((probe.milliseconds, ms), (probe.microseconds, us)):
        if expected is None:
            with pytest.raises(OverflowError, match="does not fit the clocks, which count nanoseconds"):
                convert(value)
        else:
            assert convert(value) == expected


def test_duration_result_is_a_timedelta():
    assert probe.as_timedelta(1500) == datetime.timedelta(seconds=1, microseconds=500000)


@pytest.mark.parametrize("seconds, ms", [(0.0015, 1), (2.5, 2500), (-0.0019, -1), (1000.25, 1000250),
                                          (2147483.5, 2147483520)])  # single precision, as the calls take it
def test_float_seconds_to_a_32_bit_count(seconds, ms):
    assert probe.milliseconds_from_float_seconds(seconds) == ms


@pytest.mark.parametrize("seconds", [2147484.0, -2147484.0, 1e30, float("nan"), float("inf")])
def test_float_seconds_beyond_32_bits_raise(seconds):
    with pytest.raises(OverflowError):
        probe.milliseconds_from_float_seconds(seconds)


# ---------------------------------------------------------------------------
# The array classes
# ---------------------------------------------------------------------------

def test_new_array_instances():
    names, table = NAME_ARRAY(), BYTE_ARRAY()
    assert len(names) == 32 and str(names) == "" and names[0] == "\x00"
    assert len(table) == 15 and str(table) == "[" + ", ".join(["0"] * 15) + "]" and table[0] == b"\x00"


def test_name_array_elements():
    names = NAME_ARRAY()
    names[0], names[1] = "x", b"y"
    assert str(names) == "xy" and names[-32] == "x"
    names[-1] = "\u00e9"
    assert names[31] == "\u00e9"
    assert list(names)[:2] == ["x", "y"] and len(list(names)) == 32
    assert names == ["x", "y"] + ["\x00"] * 29 + ["\u00e9"]
    assert names != ["x"] * 32 and not (names == ["x"] * 31)


@pytest.mark.parametrize("index, value, error", [
    (32, "a", IndexError), (-33, "a", IndexError), (99, "ab", ValueError), (0, "\u20ac", ValueError),
    (0, 65, TypeError), (1.0, "a", TypeError),
])
def test_array_element_errors(index, value, error):
    names = NAME_ARRAY()
    with pytest.raises(error):
        names[index] = value
    assert str(names) == ""


def test_array_index_error_is_empty():
    with pytest.raises(IndexError) as caught:
        NAME_ARRAY()[32]
    assert str(caught.value) == ""


def test_name_array_text_must_be_utf8():
    names = NAME_ARRAY()
    names[0] = "\u00e9"
    with pytest.raises(UnicodeDecodeError):
        str(names)


def test_byte_array_elements():
    table = BYTE_ARRAY()
    table[0], table[14] = "\x05", bytearray(b"\xff")
    assert table[0] == b"\x05" and table[-1] == b"\xff"
    assert str(table) == "[5, " + "0, " * 13 + "255]"
    with pytest.raises(TypeError):
        table[1] = 1
