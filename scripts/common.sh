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

# unmet_pip_packages: says why .venv needs an install ("first install" for a .venv that has
# none of the packages yet) and fails; says nothing when each package is there at a version
# its requirement takes (an older pybind11 left in .venv by an earlier checkout is replaced,
# not taken as it is).
unmet_pip_packages() {
  "$PY" - "${PIP_PACKAGES[@]}" 2>&1 <<'PYEOF'
import re
import sys
from importlib.metadata import version, PackageNotFoundError


def installed(name):
    try:
        return version(name)
    except PackageNotFoundError:
        return None


try:
    from packaging.requirements import Requirement
except ImportError:
    # packaging comes with pytest: without it the versions cannot be compared, and a .venv
    # that has none of the packages yet is a new one.
    names = [re.match(r"[\w.-]+", spec).group() for spec in sys.argv[1:]]
    missing = [name for name in names if not installed(name)]
    if len(missing) == len(names):
        sys.exit("first install")
    sys.exit("; ".join(f"{name} is not installed" for name in missing) or "packaging is not installed")
unmet = []
for spec in sys.argv[1:]:
    requirement = Requirement(spec)
    current = installed(requirement.name)
    if current is None:
        unmet.append(f"{requirement.name} is not installed")
    elif not requirement.specifier.contains(current, prereleases=True):
        unmet.append(f"{requirement.name} {current} is not {requirement.specifier}")
sys.exit("; ".join(unmet) or None)
PYEOF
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
  local unmet
  if ! unmet="$(unmet_pip_packages)"; then
    if [ "$unmet" = "first install" ]; then
      log "first install into .venv: ${PIP_PACKAGES[*]}"
    else
      log "installing into .venv (${unmet:-a check of the packages failed}): ${PIP_PACKAGES[*]}"
    fi
    "$PY" -m pip install -q "${PIP_PACKAGES[@]}"
  fi
  export PATH="$VENV/bin:$PATH"
}

# show_build_progress: reads pip's verbose output and shows on stderr the build's steps as
# they come: the build backend's own lines ("*** Configuring CMake...") and every tenth of
# ninja's compile steps. A shell loop and no awk: Debian's awk (mawk) reads a pipe in blocks,
# so it would see pip's lines only when a block fills, minutes late; `read` takes a pipe a
# byte at a time and hands over each line as soon as it ends.
show_build_progress() {
  local colour=$'\e\\[[0-9;]*m'
  local backend_line='^[[:blank:]]*\*\*\* (.*)$'
  local ninja_step='^[[:blank:]]*\[([0-9]+)/([0-9]+)\] '
  local line piece pieces step steps tenth shown=0
  while IFS= read -r line || [ -n "$line" ]; do
    while [[ $line =~ $colour ]]; do line="${line/"${BASH_REMATCH[0]}"/}"; done
    # A terminal's progress line is written over after a bare "\r", and a Windows line
    # ends in "\r\n": each stretch between carriage returns is a line of its own.
    IFS=$'\r' read -r -a pieces <<<"$line"
    for piece in "${pieces[@]}"; do
      if [[ $piece =~ $backend_line ]]; then
        printf '==   %s\n' "${BASH_REMATCH[1]}" >&2
      elif [[ $piece =~ $ninja_step ]]; then
        step=$((10#${BASH_REMATCH[1]})) steps=$((10#${BASH_REMATCH[2]}))
        [ "$steps" -gt 0 ] || continue
        tenth=$((step * 10 / steps))
        if [ "$tenth" -gt "$shown" ] || [ "$step" -eq "$steps" ]; then
          printf '==   compiled %d of %d steps\n' "$step" "$steps" >&2
          shown=$tenth
        fi
      fi
    done
  done
}

# Whether CMake takes this value as false, as `if(VORN_BUILD_PYTHON)` does: nothing, any
# case of 0, OFF, NO, FALSE, N or IGNORE, and NOTFOUND or a name ending in -NOTFOUND (these
# two in capitals only, as CMake has them).
cmake_false() {
  case "$1" in NOTFOUND | *-NOTFOUND) return 0 ;; esac
  case "${1^^}" in
    "" | 0 | OFF | NO | FALSE | N | IGNORE) return 0 ;;
    *) return 1 ;;
  esac
}

# builds_python_module <build-dir> [cmake arguments...]: whether that build makes the module.
# As CMake does, the last definition among the arguments holds, then the one in the build's
# cache, then the option's default (ON).
builds_python_module() {
  local dir="$1"; shift
  local value=ON cached arg split_definition=0
  cached="$(grep -m1 -E '^VORN_BUILD_PYTHON(:[A-Za-z]+)?=' "$dir/CMakeCache.txt" 2>/dev/null)" &&
    value="${cached#*=}"
  for arg in "$@"; do
    # `-D NAME=VALUE` is the same definition as `-DNAME=VALUE`.
    if [ "$split_definition" = 1 ]; then arg="-D$arg"; split_definition=0; fi
    case "$arg" in
      -D) split_definition=1 ;;
      -DVORN_BUILD_PYTHON=* | -DVORN_BUILD_PYTHON:*=*) value="${arg#*=}" ;;
    esac
  done
  ! cmake_false "$value"
}

# cmake_build <build-dir> [extra cmake arguments...]
cmake_build() {
  local dir="$1"; shift
  local jobs
  jobs="$(nproc 2>/dev/null || echo 2)"
  # The module's interpreter, only where the module is built: CMake warns of a variable
  # that nothing reads, and a build without the module (the sanitizers') reads none.
  local python=()
  if builds_python_module "$dir" "$@"; then python=(-DPython_EXECUTABLE="$PY"); fi
  cmake -S "$ROOT" -B "$dir" -G Ninja "${python[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
