"""The examples run as a user runs them, with the module the tests use."""

import os
import subprocess
import sys
from pathlib import Path

import _vorn_pybind as vorn

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def test_quickstart_runs_and_round_trips(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(Path(vorn.__file__).parent))
    result = subprocess.run([sys.executable, str(EXAMPLES / "quickstart.py")], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "read back equal: True" in result.stdout
    assert "loads back equal: True" in result.stdout
