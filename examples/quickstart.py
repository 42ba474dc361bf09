"""Quick start: import the module and show what it can do so far."""
import _vorn_pybind as vorn

print(vorn.__doc__)
print("version:", vorn.__version__)
print("The simulated devices are not built yet: this quick start only imports the module.")
