import _vorn_pybind as vorn


def test_module_identity():
    assert vorn.__doc__ == "Vorn actuator configuration and control"
    assert "2023.3.0" in vorn.__version__
