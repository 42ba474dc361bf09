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


# The items the module initialisation adds itself, in its order; classes that records
# bring in while they are bound (units, member enums, nested records, arrays, views) sit
# between them.
REGISTRATION_ORDER = [
    "__doc__", "__version__", "get_version",
    "TimeoutException", "SerialException", "IOException", "PortNotOpenedException",
    "string_to_vorn_name", "vorn_name_to_string",
    "env_state_t", "motor_hw_params_t", "initial_state_t", "initial_sim_state_t",
    "PortInfo", "get_default_configuration", "update_configuration", "ConnectionType",
    "version_info_t", "select_binaries", "print_vorn_version", "version_matches_filter",
    "load_configuration_from_file", "save_configuration_to_file",
    "VornModel", "VornPacketID", "AsyncPacketHandlerVerbosityLevel",
    # FaultType comes with feed_state_t; the initialisation's own later request finds it there.
    "vorn_mc_conf_t", "feed_state_t", "FaultType", "mc_sample_t", "mc_sample_spec_t", "fault_context_t",
    "scalar_t",
    "std::future<reflexio::reflexio_fat_view<vorn::feed_state_t> >", "circular_vector_t<vorn::mc_sample_t>",
    "std::future<std::vector<vorn::mc_sample_t, std::allocator<vorn::mc_sample_t> > >",
    "rx_tx_stats_t", "BootKey", "bus_node_info_t", "TimeSource", "VornSerialHub", "VornClientCpp",
]


def test_registration_order():
    names = list(vars(vorn))
    assert [n for n in names if n in REGISTRATION_ORDER] == REGISTRATION_ORDER
