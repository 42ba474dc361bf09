"""The examples run as a user runs them, with the module the tests use."""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import _vorn_pybind as vorn

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def test_quickstart_drives_the_simulated_setup_end_to_end(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(Path(vorn.__file__).parent))
    result = subprocess.run([sys.executable, str(EXAMPLES / "quickstart.py")], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=60)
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
