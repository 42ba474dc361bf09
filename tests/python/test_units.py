import copy
import decimal
import math

import numpy as np
import pytest

import _vorn_pybind as vorn

hertz, seconds, scalar_t, dutycycles = vorn.hertz, vorn.seconds, vorn.scalar_t, vorn.dutycycles

# Python class name, abbreviation: the unit class table.
UNIT_CLASSES = [
    ("amperes", "A"), ("volts", "V"), ("ohms", "Ohm"), ("milliohms", "mOhm"),
    ("ohms_per_second", "ohm_per_s"), ("microfarads", "uF"), ("millihenries", "mH"),
    ("microhenries", "uH"), ("webers", "Wb"), ("milliwebers", "mWb"),
    ("hertz_per_weber_square", "Hz_per_Wb2"), ("hertz", "Hz"), ("kilohertz", "kHz"),
    ("inv_secs_2", "inv_s2"), ("seconds", "s"), ("milliseconds", "ms"), ("microseconds", "us"),
    ("radians", "rad"), ("degrees", "deg"), ("revolutions_per_minute", "rpm"),
    ("rpms_per_second", "rpm_per_s"), ("newton_meters", "Nm"), ("newton_meters_per_rpm", "Nm_per_rpm"),
    ("grams_cm2", "g_cm2"), ("watts", "W"), ("watt_hours", "Wh"), ("ampere_hours", "Ah"),
    ("celsius", "degC"), ("watts_per_celsius", "W_per_degC"), ("joules_per_celsius", "J_per_degC"),
    ("dutycycles", "duty"),
]


def holds(obj, cls, value):
    """obj is exactly of class cls and holds value (NaN matches NaN)."""
    assert type(obj) is cls
    if isinstance(value, float) and math.isnan(value):
        return math.isnan(float(obj))
    return float(obj) == value


@pytest.mark.parametrize("name, abbreviation", UNIT_CLASSES)
def test_every_unit_class_has_its_name_and_abbreviation(name, abbreviation):
    cls = getattr(vorn, name)
    assert cls.__name__ == name and cls.__module__ == "_vorn_pybind"
    assert str(cls(1.5)) == "1.5 " + abbreviation
    assert format(cls(2), ".1f") == "2.0 " + abbreviation
    assert holds(cls(3) + cls(4), cls, 7.0)
    assert holds(cls(3) / cls(2), scalar_t, 1.5)


@pytest.mark.parametrize("value, text", [
    (hertz(5), "5 Hz"), (hertz(0.1), "0.1 Hz"), (hertz(-3.25), "-3.25 Hz"),
    (hertz(123.4567), "123.456703 Hz"), (hertz(2.5e-7), "0 Hz"), (hertz(-2.5e-7), "-0 Hz"),
    (hertz(-0.0), "-0 Hz"), (hertz(5.1e-7), "0.000001 Hz"), (hertz(math.inf), "inf Hz"),
    (vorn.celsius(-5), "-5 degC"), (vorn.grams_cm2(500), "500 g_cm2"), (dutycycles(0.25), "0.25 duty"),
    (scalar_t(2.5), "2.5"), (scalar_t(3), "3"), (scalar_t(1e-7), "0"), (scalar_t(-1e-7), "-0"),
])
def test_text(value, text):
    assert str(value) == text
    assert repr(value) == text


@pytest.mark.parametrize("value, spec, text", [
    (hertz(2), ".3f", "2.000 Hz"), (hertz(0.5), "", "0.5 Hz"), (hertz(1e-7), "", "1e-07 Hz"),
    (hertz(2), ">6", "     2 Hz"), (vorn.rpms_per_second(3), ".1f", "3.0 rpm_per_s"),
    (scalar_t(2), ".2f", "2.00"), (scalar_t(0.25), "", "0.25"),
])
def test_format(value, spec, text):
    assert format(value, spec) == text
    assert f"{value:{spec}}" == text


@pytest.mark.parametrize("spec", ["d", "{"])
def test_format_errors(spec):
    with pytest.raises(RuntimeError):
        format(hertz(2), spec)


@pytest.mark.parametrize("make, value", [
    (lambda: hertz(0.1), 0.10000000149011612), (lambda: hertz(3), 3.0), (lambda: hertz(True), 1.0),
    (lambda: hertz(vorn.kilohertz(1.5)), 1.5), (lambda: hertz(hertz(4)), 4.0),
    (lambda: hertz(1e39), math.inf), (lambda: scalar_t(True), 1.0),
])
def test_construction_takes_the_number_as_is(make, value):
    obj = make()
    assert float(obj) == value and obj.to_float() == value


@pytest.mark.parametrize("args", [("5",), (), (None,), (1, 2)])
def test_construction_errors(args):
    with pytest.raises(TypeError):
        hertz(*args)


@pytest.mark.parametrize("expr, cls, value", [
    (lambda: hertz(7) % hertz(3), hertz, 1.0),
    (lambda: hertz(-7) % hertz(3), hertz, 2.0),
    (lambda: hertz(7.5) % hertz(2), hertz, 1.5),
    (lambda: hertz(-1e-9) % hertz(3), hertz, 3.0),
    (lambda: hertz(7) % hertz(0), hertz, math.nan),
    # a negative divisor leaves fmodf's remainder as it is (a dividend >= 0 gives one >= 0)
    (lambda: hertz(7) % hertz(-3), hertz, 1.0),
    (lambda: hertz(7) % hertz(-math.inf), hertz, 7.0),
    (lambda: hertz(0) % hertz(-3), hertz, 0.0),
    (lambda: hertz(-7) % hertz(-3), hertz, -1.0),
    (lambda: hertz(-6) % hertz(-3), hertz, -0.0),
    (lambda: round(hertz(2.5)), hertz, 3.0),
    (lambda: round(hertz(-2.5)), hertz, -3.0),
    (lambda: abs(hertz(-4)), hertz, 4.0),
    (lambda: abs(hertz(-0.0)), hertz, 0.0),
    (lambda: scalar_t(5) % 3, scalar_t, 2.0),
    (lambda: scalar_t(-5) % 3.0, scalar_t, 1.0),
    (lambda: dutycycles(0.75) % 0.5, dutycycles, 0.25),
])
def test_modulo_round_abs(expr, cls, value):
    assert holds(expr(), cls, value)


@pytest.mark.parametrize("expr", [
    lambda: hertz(5) % 2, lambda: round(hertz(5), 1), lambda: int(hertz(5)), lambda: hertz(5) % vorn.kilohertz(1),
])
def test_method_errors(expr):
    with pytest.raises(TypeError):
        expr()


@pytest.mark.parametrize("expr, signature", [
    (lambda: hertz(5) % 2, "(self: _vorn_pybind.hertz, arg0: _vorn_pybind.hertz) -> _vorn_pybind.hertz"),
    (lambda: scalar_t(5).__deepcopy__(None), "(self: _vorn_pybind.scalar_t, arg0: dict) -> _vorn_pybind.scalar_t"),
    (lambda: hertz(5).__format__(5), "(self: _vorn_pybind.hertz, arg0: str) -> str"),
])
def test_method_errors_list_the_signature(expr, signature):
    with pytest.raises(TypeError, match="incompatible function arguments") as caught:
        expr()
    assert "    1. " + signature + "\n" in str(caught.value)


def test_copies_are_independent():
    v = seconds(2)
    for c in (copy.copy(v), copy.deepcopy(v), v.__deepcopy__({})):
        assert type(c) is seconds and c == v and c is not v
        c *= 3
        assert float(v) == 2.0


def test_unit_objects_are_truthy_and_unhashable():
    assert bool(seconds(0)) is True
    with pytest.raises(TypeError):
        hash(seconds(1))
    with pytest.raises(TypeError):
        {seconds(1)}


@pytest.mark.parametrize("expr, cls, value", [
    (lambda: seconds(3) / seconds(2), scalar_t, 1.5),
    (lambda: 1 / seconds(4), hertz, 0.25),
    (lambda: 1.0 / seconds(4), hertz, 0.25),
    (lambda: 1 / hertz(4), seconds, 0.25),
    (lambda: hertz(2) * hertz(3), vorn.inv_secs_2, 6.0),
    (lambda: hertz(3) / hertz(1.5), scalar_t, 2.0),
    (lambda: 2 * seconds(3), seconds, 6.0),
    (lambda: seconds(3) * 2, seconds, 6.0),
    (lambda: 2.0 * seconds(3), seconds, 6.0),
    (lambda: seconds(3) * scalar_t(2), seconds, 6.0),
    (lambda: scalar_t(2) * seconds(3), seconds, 6.0),
    (lambda: hertz(2) * 1.5, hertz, 3.0),
    (lambda: seconds(1) * 2147483647, seconds, 2.0 ** 31),
    (lambda: seconds(1) * (2 ** 24 + 1), seconds, 2.0 ** 24),
    (lambda: seconds(1) * np.float32(2.5), seconds, 2.0),
    (lambda: seconds(1) * np.float64(2.5), seconds, 2.5),
    (lambda: seconds(1) * decimal.Decimal("2.5"), seconds, 2.0),
    (lambda: seconds(1) * np.int16(3), seconds, 3.0),
    (lambda: seconds(6) / 4, seconds, 1.5),
    (lambda: seconds(1) / 0, seconds, math.inf),
    (lambda: seconds(-1) / 0.0, seconds, -math.inf),
    (lambda: seconds(0) / 0, seconds, math.nan),
    (lambda: 1 / seconds(0), hertz, math.inf),
    (lambda: -seconds(0), seconds, -0.0),
    (lambda: seconds(1) + seconds(2), seconds, 3.0),
    (lambda: seconds(1) - seconds(2), seconds, -1.0),
    (lambda: sum([seconds(1), seconds(2)], seconds(0)), seconds, 3.0),
    (lambda: vorn.celsius(20) + vorn.celsius(10), vorn.celsius, 30.0),
    (lambda: vorn.celsius(20) / vorn.celsius(10), scalar_t, 2.0),
    (lambda: dutycycles(0.5) * dutycycles(0.5), scalar_t, 0.25),
    (lambda: dutycycles(0.5) * 2, dutycycles, 1.0),
    (lambda: 2 * dutycycles(0.5), dutycycles, 1.0),
    (lambda: dutycycles(0.5) / 2, dutycycles, 0.25),
    (lambda: dutycycles(0.5) * 2.0, scalar_t, 1.0),
    (lambda: dutycycles(0.5) / 2.0, scalar_t, 0.25),
    (lambda: 2.0 / dutycycles(0.5), scalar_t, 4.0),
    (lambda: 2 / dutycycles(0.5), scalar_t, 4.0),
    (lambda: 1 / dutycycles(0.5), scalar_t, 2.0),
    (lambda: dutycycles(0.5) + 0.25, dutycycles, 0.75),
    (lambda: dutycycles(0.5) - 0.25, dutycycles, 0.25),
    (lambda: scalar_t(2) + 1.5, scalar_t, 3.5),
    (lambda: scalar_t(1) + float(2 ** 31), scalar_t, 2.0 ** 31),
    (lambda: scalar_t(3) * scalar_t(2), scalar_t, 6.0),
    (lambda: 1 / scalar_t(4), scalar_t, 0.25),
])
def test_arithmetic_result_types(expr, cls, value):
    assert holds(expr(), cls, value)


@pytest.mark.parametrize("expr", [
    lambda: seconds(2) * seconds(3), lambda: 1 / vorn.milliseconds(2), lambda: 1 / vorn.kilohertz(2),
    lambda: vorn.amperes(2) * vorn.amperes(3), lambda: 1 / vorn.ohms(2), lambda: vorn.radians(1) * vorn.radians(1),
    lambda: seconds(1) * 2147483648, lambda: seconds(1) * -2147483649, lambda: seconds(1) + 1,
    lambda: seconds(1) + 1.0, lambda: 1 + seconds(1), lambda: seconds(1) * hertz(1), lambda: +seconds(1),
    lambda: seconds(2) ** 2, lambda: seconds(5) // seconds(2), lambda: sum([seconds(1), seconds(2)]),
    lambda: seconds(1) < vorn.milliseconds(5), lambda: seconds(1) < 2, lambda: seconds(1) * "2",
    lambda: dutycycles(0.5) + 1, lambda: 0.5 + dutycycles(0.5),
    lambda: dutycycles(0.5) + dutycycles(0.5) * 2.0, lambda: scalar_t(1) + 2 ** 31,
])
def test_arithmetic_type_errors(expr):
    with pytest.raises(TypeError):
        expr()


def test_in_place_operators_keep_the_object():
    x = seconds(2)
    y = x
    x *= 3
    assert x is y and float(y) == 6.0
    x += seconds(1)
    x -= seconds(2)
    x /= 5
    x /= scalar_t(0.5)
    assert x is y and float(y) == 2.0


@pytest.mark.parametrize("start, result_class, value", [
    (hertz(2), vorn.inv_secs_2, 4.0),    # falls back to x * x, a new object
    (seconds(4), scalar_t, 1.0),         # x /= x falls back to x / x
])
def test_in_place_fallback_rebinds(start, result_class, value):
    y = start
    x = start
    if result_class is vorn.inv_secs_2:
        x *= x
    else:
        x /= x
    assert x is not y and holds(x, result_class, value)
    assert type(y) is type(start)


def test_in_place_square_without_class_raises():
    x = seconds(2)
    with pytest.raises(TypeError):
        x *= x
    assert float(x) == 2.0


@pytest.mark.parametrize("a, b, equal", [
    (seconds(1), seconds(1.0000001), True),
    (seconds(1), seconds(1.0000002), True),
    (seconds(1), seconds(1.0000003), False),
    (seconds(0), seconds(1e-39), True),
    (seconds(0), seconds(1.2e-38), False),
    (seconds(0), seconds(-0.0), True),
    (seconds(1), seconds(-1), False),
    (seconds(math.nan), seconds(math.nan), False),
    (seconds(math.inf), seconds(math.inf), False),
    (seconds(1), vorn.milliseconds(1000), False),   # identity fallback
    (seconds(0), 0, False),
    (dutycycles(0.5), 0.5, True),
    (scalar_t(2), 2, True),
    (scalar_t(2), 2.0, True),
    (dutycycles(0.5) * 2.0, dutycycles(0.5) * 2, False),
])
def test_equality(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is (not equal)


def test_nan_is_unequal_to_itself():
    n = seconds(math.nan)
    assert not (n == n) and (n != n)


@pytest.mark.parametrize("a, b, lt, gt, le, ge", [
    (seconds(1.0000001), seconds(1), False, True, False, True),
    (seconds(1), seconds(2), True, False, True, False),
    (seconds(2), seconds(2), False, False, True, True),
    (seconds(math.nan), seconds(1), False, False, False, False),
    (dutycycles(0.5), 0.6, True, False, True, False),
])
def test_ordering_is_exact(a, b, lt, gt, le, ge):
    assert (a < b, a > b, a <= b, a >= b) == (lt, gt, le, ge)
