# Shared set-up of ./scripts/demo and ./scripts/test: installs what is missing
# (Debian packages, the .venv with CPython 3.10 and its PyPI packages) and
# configures and builds the CMake tree. Sourced, not run.

set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
PY="$VENV/bin/python"

# gdb: the tests' report of a child process that hangs shows its C++ threads' stacks.
APT_PACKAGES=(g++ libfmt-dev libunits-cpp-dev libcxx-serial-dev libgtest-dev libgmock-dev
              libbenchmark-dev libboost-context-dev ccache clang-format gdb)
PIP_PACKAGES=(numpy "pybind11~=2.13.6" pytest "scikit-build-core>=0.10" cmake ninja)

log() { printf '== %s\n' "$*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

ensure_apt_packages() {
  local missing=()
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing Debian packages: ${missing[*]}"
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# The module is built for CPython 3.10 and for no other version. Look for it in
# $VORN_PYTHON, on PATH, among pyenv's versions and in /usr and /usr/local; with
# none, stop and say how to get one.
find_python310() {
  local c
  for c in "${VORN_PYTHON:-}" python3.10 "$(pyenv root 2>/dev/null)"/versions/3.10*/bin/python3.10 \
           /usr/bin/python3.10 /usr/local/bin/python3.10; do
    [ -n "$c" ] || continue
    if "$c" -c 'import sys; assert sys.version_info[:2] == (3, 10)' >/dev/null 2>&1; then
      command -v "$c" || echo "$c"
      return 0
    fi
  done
  log "ERROR: CPython 3.10 not found (looked at \$VORN_PYTHON, python3.10 on PATH, pyenv's 3.10 versions,"
  log "       /usr/bin and /usr/local/bin). Install it (for example 'pyenv install 3.10') and run again,"
  log "       or name it: VORN_PYTHON=/path/to/python3.10 $0"
  return 1
}

ensure_venv() {
  # A .venv of another Python (or a broken one) is made again.
  if [ ! -x "$PY" ] || ! "$PY" -c 'import sys; assert sys.version_info[:2] == (3, 10)' >/dev/null 2>&1; then
    local base
    base="$(find_python310)" || exit 1
    log "creating $VENV with $base"
    rm -rf "$VENV"
    "$base" -m venv "$VENV"
    "$PY" -m pip install -q --upgrade pip
  fi
  # Each package at a version its requirement takes: an older pybind11 left in .venv by an
  # earlier checkout is replaced, not taken as it is. Without `packaging` (it comes with
  # pytest) nothing has been installed yet.
  local unmet
  if ! unmet="$("$PY" - "${PIP_PACKAGES[@]}" 2>&1 <<'PYEOF'
import sys
from importlib.metadata import version, PackageNotFoundError
try:
    from packaging.requirements import Requirement
except ImportError:
    sys.exit("packaging is not installed")
unmet = []
for spec in sys.argv[1:]:
    requirement = Requirement(spec)
    try:
        installed = version(requirement.name)
    except PackageNotFoundError:
        unmet.append(f"{requirement.name} is not installed")
        continue
    if not requirement.specifier.contains(installed, prereleases=True):
        unmet.append(f"{requirement.name} {installed} is not {requirement.specifier}")
sys.exit("; ".join(unmet) or None)
PYEOF
)"; then
    log "installing into .venv (${unmet:-a check of the packages failed}): ${PIP_PACKAGES[*]}"
    "$PY" -m pip install -q "${PIP_PACKAGES[@]}"
  fi
  export PATH="$VENV/bin:$PATH"
}

# cmake_build <build-dir> [extra cmake arguments...]
cmake_build() {
  local dir="$1"; shift
  local jobs
  jobs="$(nproc 2>/dev/null || echo 2)"
  # The module's interpreter, only where the module is built: CMake warns of a variable
  # that nothing reads, and a build without the module (the sanitizers') reads none.
  local python=(-DPython_EXECUTABLE="$PY")
  local arg
  for arg in "$@"; do
    [ "$arg" = -DVORN_BUILD_PYTHON=OFF ] && python=()
  done
  cmake -S "$ROOT" -B "$dir" -G Ninja "${python[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
