"""Objects made without their constructor (`Cls.__new__(Cls)`): every method refuses them
with TypeError naming the class, where an uninitialised C++ object used to reach the
library. The calls run in a child interpreter, since a regression crashes it."""

import json
import subprocess
import sys

import pytest

# (case, the statement run on `bare`, an object of the class made by __new__ alone)
CASES = [
    ("vorn_mc_conf_t", "bare.serialize()"),
    ("vorn_mc_conf_t", "bare.phase_current_max"),
    ("vorn_mc_conf_t", "vorn.vorn_mc_conf_t() == bare"),
    ("vorn_mc_conf_t", "vorn.save_configuration_to_file(bare, '/nonexistent/x.yaml')"),
    ("feed_state_t_fview", "str(bare)"),
    ("vorn_mc_conf_t_fview", "str(bare)"),
    ("VornSerialHub", "bare.is_connected()"),
    ("VornSerialHub", "vorn.VornClientCpp(bare, 2)"),
    ("VornClientCpp", "bare.get_node_id()"),
    ("VornClientCpp", "bare.pull_state_async()"),
    ("std::future<reflexio::reflexio_fat_view<vorn::feed_state_t> >", "bare.get()"),
    ("std::future<std::vector<vorn::mc_sample_t, std::allocator<vorn::mc_sample_t> > >", "bare.get()"),
    ("circular_vector_t<vorn::mc_sample_t>", "len(bare)"),
    ("std::array<char, 32ul>", "str(bare)"),
    ("version_info_t", "bare.app_type()"),
    ("bus_node_info_t", "bare.name"),
    ("PortInfo", "bare.name"),
    ("FaultType", "int(bare)"),
]

SCRIPT = """
import json, sys
import _vorn_pybind as vorn
for name, statement in json.loads(sys.argv[1]):
    cls = getattr(vorn, name)
    bare = cls.__new__(cls)
    try:
        exec(statement)
        outcome = "no error"
    except Exception as error:
        outcome = type(error).__name__ + ": " + str(error)
    print(json.dumps([name, statement, outcome]), flush=True)
"""


@pytest.fixture(scope="module")
def outcomes():
    finished = subprocess.run([sys.executable, "-c", SCRIPT, json.dumps(CASES)], capture_output=True, text=True,
                              timeout=60)
    return {(name, statement): outcome for name, statement, outcome in map(json.loads, finished.stdout.splitlines())}


@pytest.mark.parametrize("name, statement", CASES)
def test_methods_refuse_objects_whose_constructor_did_not_run(outcomes, name, statement):
    assert (name, statement) in outcomes, "the child interpreter ended before this case"
    assert outcomes[name, statement] == \
        f"TypeError: _vorn_pybind.{name} object is not initialised: its constructor (__init__) did not run"
