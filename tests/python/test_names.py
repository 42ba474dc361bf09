import pytest

import _vorn_pybind as vorn

NUL = "\x00"


@pytest.mark.parametrize("text, expected", [
    ("", [NUL] * 32),
    ("vorn-1", list("vorn-1") + [NUL] * 26),
    ("x" * 32, ["x"] * 32),
    ("\u00e9", ["\u00c3", "\u00a9"] + [NUL] * 30),
    (b"ab", ["a", "b"] + [NUL] * 30),
    (bytearray(b"ab"), ["a", "b"] + [NUL] * 30),
])
def test_string_to_vorn_name(text, expected):
    assert vorn.string_to_vorn_name(text) == expected


@pytest.mark.parametrize("text", ["x" * 33, "\u00e9" * 17])  # 33 and 34 bytes
def test_string_to_vorn_name_refuses_more_than_32_bytes(text):
    with pytest.raises(RuntimeError) as caught:
        vorn.string_to_vorn_name(text)
    assert str(caught.value).endswith(" assign():\n string size must be smaller than 32")


@pytest.mark.parametrize("text", ["", "a", "vorn-actuator", "x" * 32, "\u00e9t\u00e9", "\u20ac" * 10])
def test_names_round_trip(text):
    assert vorn.vorn_name_to_string(vorn.string_to_vorn_name(text)) == text


@pytest.mark.parametrize("name, expected", [
    ("abc" + NUL * 29, "abc"),
    ("y" * 32, "y" * 32),                                 # a str of 32 characters is the sequence
    ([b"a", bytearray(b"b")] + [NUL] * 30, "ab"),
    (["\u00c3", "\u00a9"] + [NUL] * 30, "\u00e9"),
    (("q",) * 32, "q" * 32),
])
def test_vorn_name_to_string(name, expected):
    assert vorn.vorn_name_to_string(name) == expected


@pytest.mark.parametrize("name, error, text", [
    (["a"] * 31, TypeError, "incompatible function arguments"),
    ([1] * 32, TypeError, "incompatible function arguments"),
    (["ab"] * 32, ValueError, "Expected a character, but multi-character string found"),
    (["\u20ac"] + [NUL] * 31, ValueError, "Character code point not in range(0x100)"),
    ([""] * 32, ValueError, "Cannot convert empty string to a character"),
    (["\u00e9"] + [NUL] * 31, UnicodeDecodeError, ""),
])
def test_vorn_name_to_string_errors(name, error, text):
    with pytest.raises(error) as caught:
        vorn.vorn_name_to_string(name)
    assert text in str(caught.value)


def test_name_functions_take_no_keywords():
    with pytest.raises(TypeError):
        vorn.string_to_vorn_name(text="a")
