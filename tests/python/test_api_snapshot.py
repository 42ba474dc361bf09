"""The Python API of _vorn_pybind against its snapshot, api_snapshot.txt: every name the
module holds in registration order, and for each class its members in their order, with
signatures, keyword names, defaults and docstrings.

A deliberate change to the API is one command and a review of the diff:

    VORN_UPDATE_SNAPSHOT=1 ./scripts/test

or, on a build that is already up to date,

    VORN_UPDATE_SNAPSHOT=1 PYTHONPATH=build/python .venv/bin/python -m pytest -q tests/python/test_api_snapshot.py

The description comes from a fresh interpreter that only imports the module, so what
other tests of the session register or change does not leak into it.

Reading the snapshot: module.cpp adds its items in the order of its calls; the classes a
record brings in while its members are bound (unit classes, member enums, nested records
with their views, array classes) sit between them, so FaultType comes with feed_state_t
and the module's own later request finds it there. A signature names a class registered
after it by its C++ name (vorn::vorn_mc_conf_t, vorn::VornModel_wrapper_t::EnumType)."""

import difflib
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import _vorn_pybind as vorn

SNAPSHOT = Path(__file__).with_name("api_snapshot.txt")
UPDATE_FLAG = "VORN_UPDATE_SNAPSHOT"

HEADER = """\
# The Python API of _vorn_pybind, written by tests/python/test_api_snapshot.py: do not edit.
# Rewrite it with  VORN_UPDATE_SNAPSHOT=1 ./scripts/test  and review the diff.
# One line per module name in registration order; below a class, its docstring a line at
# a time, then one line per member in its order. Texts are JSON strings: a pybind11
# docstring is the signature, then the documentation after an empty line.
"""

# The import machinery's names, not the module's API.
IMPORT_NAMES = {"__name__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__"}
# Bookkeeping of the class machinery; a class's docstring is shown on its own line.
CLASS_BOOKKEEPING = {"__doc__", "__module__", "__dict__", "__weakref__", "_pybind11_conduit_v1_", "__entries"}


def text(value):
    return json.dumps(value)


def type_name(cls):
    return cls.__qualname__ if cls.__module__ == "builtins" else cls.__module__ + "." + cls.__qualname__


def class_lines(kind, name, cls):
    bases = ", ".join(type_name(base) for base in cls.__bases__)
    lines = ["%s %s(%s)" % (kind, name, bases)]
    if cls.__doc__ is not None:
        # A record's docstring has a line per member: one snapshot line each.
        lines += ["  doc: " + text(line) for line in cls.__doc__.split("\n")]
    slots = []
    for member, value in vars(cls).items():
        if member in CLASS_BOOKKEEPING:
            continue
        kind_of = type(value).__name__
        if isinstance(value, cls):
            lines.append("  value %s = %d" % (member, int(value)))
        elif kind_of == "wrapper_descriptor":
            slots.append(member)  # a slot of a class written in C: CPython documents it
        elif isinstance(value, staticmethod):
            lines.append("  static method %s: %s" % (member, text(value.__func__.__doc__)))
        elif kind_of == "pybind11_static_property":
            lines.append("  static property %s" % member)
        elif isinstance(value, property):
            access = "property" if value.fset is not None else "readonly property"
            lines.append("  %s %s: %s" % (access, member, text(value.__doc__)))
        elif kind_of == "getset_descriptor":
            lines.append("  member %s: %s" % (member, text(value.__doc__)))  # a record member
        elif callable(value):
            lines.append("  method %s: %s" % (member, text(value.__doc__)))
        elif value is None:
            lines.append("  %s = None" % member)
        else:
            lines.append("  attribute %s: %s" % (member, type_name(type(value))))
    if slots:
        lines.append("  slots " + " ".join(slots))
    return lines


def describe(module):
    lines = []
    for name, value in vars(module).items():
        if name in IMPORT_NAMES:
            continue
        if name == "__doc__":
            lines.append("doc: " + text(value))
        elif isinstance(value, type) and issubclass(value, BaseException):
            lines += class_lines("exception", name, value)
        elif isinstance(value, type) and hasattr(value, "__members__"):
            lines += class_lines("enum", name, value)
        elif isinstance(value, type):
            lines += class_lines("class", name, value)
        elif callable(value):
            lines.append("function %s: %s" % (name, text(value.__doc__)))
        else:
            # The value of a plain attribute (the version text) depends on the build.
            lines.append("attribute %s: %s" % (name, type_name(type(value))))
    return HEADER + "".join(line + "\n" for line in lines)


def fresh_description():
    env = dict(os.environ)
    paths = [str(Path(vorn.__file__).parent), str(Path(__file__).parent)]
    env["PYTHONPATH"] = os.pathsep.join(paths + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    script = "import sys, _vorn_pybind, test_api_snapshot; sys.stdout.write(test_api_snapshot.describe(_vorn_pybind))"
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    return out.stdout


def test_api_matches_the_snapshot():
    actual = fresh_description()
    if os.environ.get(UPDATE_FLAG) == "1":
        SNAPSHOT.write_text(actual)
        return
    expected = SNAPSHOT.read_text() if SNAPSHOT.exists() else ""
    if actual != expected:
        diff = "".join(difflib.unified_diff(expected.splitlines(True), actual.splitlines(True),
                                            str(SNAPSHOT.name), "the module as built"))
        pytest.fail("the Python API differs from %s; if the change is deliberate, rewrite it with\n"
                    "    %s=1 ./scripts/test\nand review the diff.\n%s" % (SNAPSHOT.name, UPDATE_FLAG, diff),
                    pytrace=False)
