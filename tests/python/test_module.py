import os
import re
import shutil
import subprocess
import sys

import pytest

import _vorn_pybind as vorn


def test_module_docstring():
    assert vorn.__doc__ == "Vorn actuator configuration and control"


def test_version_text():
    assert vorn.__version__ == vorn.get_version()
    # rezuzo-<package>-linux|<Mon dd yyyy>:<hh:mm:ss>|<rev> <branch> <tag>
    assert re.fullmatch(r"rezuzo-2023\.3\.0-linux\|[A-Z][a-z]{2} [ \d]\d \d{4}:\d\d:\d\d:\d\d\|\S+ \S+ \S*",
                        vorn.__version__)


def test_exception_classes():
    names = [n for n in dir(vorn) if isinstance(getattr(vorn, n), type)
             and issubclass(getattr(vorn, n), BaseException)]
    assert sorted(names) == ["IOException", "PortNotOpenedException", "SerialException", "TimeoutException"]
    assert issubclass(vorn.TimeoutException, TimeoutError)
    for name in ("SerialException", "IOException", "PortNotOpenedException"):
        cls = getattr(vorn, name)
        assert cls.__bases__ == (Exception,)
        assert not issubclass(cls, TimeoutError)
        assert cls.__module__ == "_vorn_pybind"


def other_interpreter():
    for candidate in ("/usr/bin/python3", shutil.which("python3")):
        if not candidate or not os.path.exists(candidate):
            continue
        out = subprocess.run([candidate, "-c", "import sys; print(sys.version_info[:2] != (3, 10))"],
                             capture_output=True, text=True)
        if out.stdout.strip() == "True":
            return candidate
    return None


def test_other_interpreter_is_refused(tmp_path):
    python = other_interpreter()
    if python is None:
        pytest.skip("no interpreter other than 3.10 on this machine")
    shutil.copy(vorn.__file__, tmp_path / "_vorn_pybind.so")
    out = subprocess.run([python, "-c", "import _vorn_pybind"], cwd=tmp_path, capture_output=True, text=True,
                         env={"PATH": os.environ.get("PATH", "")})
    assert out.returncode != 0
    assert ("ImportError: Python version mismatch: module was compiled for Python 3.10, "
            "but the interpreter version is incompatible: ") in out.stderr

