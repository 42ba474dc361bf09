"""Loads _vorn_sim_probe, the test-only module of small simulated devices.

The probe links none of the project's libraries: its devices must run on _vorn_pybind's
own simulation kernel and live in its mock-device registry, so its references resolve to
the definitions _vorn_pybind exports. Those become visible to later libraries once the
loaded module is opened again with RTLD_GLOBAL (RTLD_NOLOAD: nothing new is loaded)."""

import ctypes
import os

import _vorn_pybind

ctypes.CDLL(_vorn_pybind.__file__, mode=os.RTLD_GLOBAL | os.RTLD_NOLOAD)

from _vorn_sim_probe import install_builders, make_simulation, remove_builders, restore_builders  # noqa: E402

__all__ = ["install_builders", "make_simulation", "remove_builders", "restore_builders"]
