"""The examples run as a user runs them, with the module the tests use."""

import os
import re
import subprocess
import sys
import textwrap
import tty
from pathlib import Path

import pytest

import _vorn_pybind as vorn
from conftest import eventually

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def run_quickstart(folder, *args):
    env = dict(os.environ, PYTHONPATH=str(Path(vorn.__file__).parent))
    return subprocess.run([sys.executable, str(EXAMPLES / "quickstart.py"), *args], cwd=folder, env=env,
                          capture_output=True, text=True, timeout=60)


def test_quickstart_drives_the_simulated_setup_end_to_end(tmp_path):
    result = run_quickstart(tmp_path)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert result.stderr == ""
    assert "COM_MOCK = vorn_gw: gateway_1 + vorn_mc: actuator_1 + vorn_mc: actuator_2" in out
    assert "connected to vorn_gateway-" in out
    assert "node 2: actuator_1 (vorn_mc-" in out and "node 3: actuator_2 (vorn_mc-" in out
    assert "read back equal: True" in out
    # The actuator follows: the last readings of each phase near the setpoint (paced to
    # real time, a busy machine may leave the simulation a little behind the readings).
    speeds = [float(v) for v in re.findall(r"speed +(-?[\d.]+) rpm +input power", out)]
    positions = [float(v) for v in re.findall(r"position +(-?[\d.]+) deg", out)]
    assert len(speeds) == 4 and abs(speeds[-1] - 300) < 15
    assert len(positions) == 4 and abs(positions[-1] - 90) < 10
    assert "peak phase current" in out
    assert out.rstrip().endswith("faults reported: none")
    assert "not built" not in out


@pytest.fixture
def silent_port():
    """A serial port that exists and where nothing answers: a pseudo-terminal nobody reads."""
    master, slave = os.openpty()
    tty.setraw(slave)
    yield os.ttyname(slave)
    os.close(slave)
    os.close(master)


@pytest.mark.parametrize("case, reason", [("missing", "No such file or directory"), ("silent", "(timed-out)")])
def test_quickstart_ends_with_one_line_of_its_own_when_no_device_answers(tmp_path, request, case, reason):
    port = str(tmp_path / "ttyNONE") if case == "missing" else request.getfixturevalue("silent_port")
    result = run_quickstart(tmp_path, port)
    assert result.returncode != 0
    assert f"A real port: {port}" in result.stdout
    # No traceback of the module's frames: the example's own line, with the reason.
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith(f"no Vorn device answers on {port} (") and reason in lines[0]


def readme_example(heading):
    """The first Python block of the README after `heading`, dedented."""
    text = (EXAMPLES.parent / "README.md").read_text()
    start = text.index("```python", text.index(heading)) + len("```python")
    return textwrap.dedent(text[start:text.index("```", start)])


def test_the_readme_direct_simulation_example_reads_a_fresh_state():
    scope = {"vorn": vorn}
    exec(readme_example("Simulations driven directly"), scope)
    assert 4.0 < scope["peak"] < 6.0
    # The state of the last feed period, not the record the firmware started with.
    assert scope["sim"].get_latest_state().timestamp >= 90
    assert scope["speed"] == scope["sim"].get_latest_state().speed


def test_the_readme_hub_example_runs_on_a_mock_port_and_its_fault_callback_shows_faults_only():
    handle = vorn.register_mock_device("COM_README=VORN_GW:gw+VORN_K_520:arm")
    shown = []
    scope = {"vorn": vorn, "print": shown.append}
    try:
        exec(readme_example("Hubs and actuators on real serial ports").replace('"/dev/ttyACM0"', '"COM_README"'), scope)
        arm = scope["arm"]
        # Every state of the feed carries the fault, NoFault too: none of those shows.
        first = arm.get_latest_state().timestamp
        assert eventually(lambda: arm.get_latest_state().timestamp > first)
        start = arm.get_latest_state().timestamp
        assert eventually(lambda: arm.get_latest_state().timestamp >= start + 200)
        assert shown == []
        handle.sim_instance.mock_mc_sims[0].force_fault(vorn.FaultType.MotorOverheat)
        assert eventually(lambda: shown)
        assert set(shown) == {vorn.FaultType.MotorOverheat}
    finally:
        if "hub" in scope:
            scope["hub"].disconnect(True)
        vorn.clear_mock_devices()
