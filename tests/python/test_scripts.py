"""The set-up steps of ./scripts/demo and ./scripts/test (scripts/common.sh): the build's
progress on screen as pip writes it, the module's interpreter only where the module is built,
and the reason for installing into .venv; and ./scripts/test's list of skipped C++ tests with
their reasons (scripts/ctest_skips.py)."""

import os
import selectors
import subprocess
import shutil
import sys
import textwrap
import time
from pathlib import Path

import pytest

COMMON = Path(__file__).resolve().parents[2] / "scripts" / "common.sh"
CTEST_SKIPS = COMMON.parent / "ctest_skips.py"

# A line that does not come while its producer waits for it never comes before the pipe
# closes: the wait only bounds a failing run, it does not measure how quick the filter is.
LINE_WAIT_S = 20.0


def in_common(script):
    """bash running script with scripts/common.sh sourced, as the scripts run it."""
    return ["bash", "-c", f'source "$0" && {script}', str(COMMON)]


def start_filter():
    return subprocess.Popen(in_common("show_build_progress"), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)


def next_line(stream, pending, deadline):
    """The next line of stream, or None when none ends before deadline."""
    with selectors.DefaultSelector() as selector:
        selector.register(stream, selectors.EVENT_READ)
        while b"\n" not in pending:
            left = deadline - time.monotonic()
            if left <= 0 or not selector.select(left):
                return None
            chunk = os.read(stream.fileno(), 4096)
            if not chunk:
                return None
            pending.extend(chunk)
    line, _, rest = bytes(pending).partition(b"\n")
    pending[:] = rest
    return line.decode()


def test_each_step_shows_while_pip_still_holds_back_the_next():
    # A slow build: the producer writes its next line only once the last one is on screen,
    # as pip does while CMake configures or a long compile step runs.
    steps = [("  *** Configuring CMake...", "==   Configuring CMake..."),
             ("  [1/10] Building CXX object a.o", "==   compiled 1 of 10 steps"),
             ("  *** Building project with Ninja...", "==   Building project with Ninja...")]
    shown_filter = start_filter()
    pending = bytearray()
    try:
        for written, shown in steps:
            shown_filter.stdin.write(written.encode() + b"\n")
            shown_filter.stdin.flush()
            line = next_line(shown_filter.stderr, pending, time.monotonic() + LINE_WAIT_S)
            assert line == shown, f"{written!r} still not shown after {LINE_WAIT_S} s while the pipe stays open"
    finally:
        shown_filter.stdin.close()
        shown_filter.wait(timeout=10)
    assert shown_filter.returncode == 0


@pytest.mark.parametrize("written, shown", [
    # The backend's lines, bare and in colour; what is not a step stays in the log only.
    ("\x1b[1m*** Configuring CMake...\x1b[0m\n-- The CXX compiler identification is GNU\n",
     ["==   Configuring CMake..."]),
    ("  \x1b[32m***\x1b[0m Installing project into wheel...\nnoise *** here\n",
     ["==   Installing project into wheel..."]),
    # Every tenth of ninja's steps and its last one; the last line need not end in a newline.
    ("".join(f"[{i}/25] cc\n" for i in range(1, 25)) + "[25/25] link",
     [f"==   compiled {i} of 25 steps" for i in (3, 5, 8, 10, 13, 15, 18, 20, 23, 25)]),
    ("[1/1] link\n", ["==   compiled 1 of 1 steps"]),
    # What only looks like a step is none.
    ("[0/0] nothing\n[x/3] cc\nnote: [1/3] quoted\n", []),
])
def test_only_the_builds_steps_are_shown(written, shown):
    result = subprocess.run(in_common("show_build_progress"), input=written.encode(), capture_output=True,
                            timeout=30)
    assert result.returncode == 0
    assert result.stdout == b""
    assert result.stderr.decode().splitlines() == shown


@pytest.mark.parametrize("written, shown", [
    # Windows line ends: the "\r" is no part of the line.
    ("*** Configuring CMake...\r\n[1/2] cc\r\n[2/2] link\r\n",
     "==   Configuring CMake...\n==   compiled 1 of 2 steps\n==   compiled 2 of 2 steps\n"),
    # A terminal's progress: each step writes over the last after a bare "\r".
    ("[1/3] cc a\r[2/3] cc b\r[3/3] link\n",
     "==   compiled 1 of 3 steps\n==   compiled 2 of 3 steps\n==   compiled 3 of 3 steps\n"),
])
def test_a_carriage_return_ends_a_line_and_is_no_part_of_it(written, shown):
    result = subprocess.run(in_common("show_build_progress"), input=written.encode(), capture_output=True,
                            timeout=30)
    assert result.returncode == 0
    assert result.stderr.decode() == shown


@pytest.mark.parametrize("arguments, builds_module", [
    ([], True),
    (["-DVORN_BUILD_PYTHON=ON"], True),
    (["-DVORN_BUILD_PYTHON=0.0"], True),  # a number CMake takes as true
    (["-DVORN_BUILD_PYTHON=OFF"], False),
    (["-DVORN_BUILD_PYTHON=off"], False),
    (["-DVORN_BUILD_PYTHON=0"], False),
    (["-DVORN_BUILD_PYTHON:BOOL=OFF"], False),
    (["-DVORN_BUILD_PYTHON:STRING=No"], False),
    (["-DVORN_BUILD_PYTHON=false"], False),
    (["-DVORN_BUILD_PYTHON=n"], False),
    (["-DVORN_BUILD_PYTHON=Ignore"], False),
    (["-DVORN_BUILD_PYTHON=PYTHON-NOTFOUND"], False),
    (["-DVORN_BUILD_PYTHON=python-notfound"], True),  # CMake has NOTFOUND in capitals only
    (["-DVORN_BUILD_PYTHON="], False),
    (["-D", "VORN_BUILD_PYTHON=OFF"], False),
    (["-DVORN_BUILD_PYTHON=OFF", "-DVORN_BUILD_PYTHON=ON"], True),  # the last one holds
    (["-DVORN_BUILD_PYTHON=ON", "-DVORN_BUILD_PYTHON=0"], False),
    (["-DVORN_SANITIZE_THREAD=OFF"], True),
])
def test_the_modules_interpreter_goes_only_to_a_build_that_makes_the_module(tmp_path, arguments, builds_module):
    # CMake warns of an interpreter given to a build that reads none; a stand-in cmake
    # records what cmake_build hands it.
    fake_bin = tmp_path / "bin"
    fake_bin.mkdir()
    calls = tmp_path / "calls"
    (fake_bin / "cmake").write_text(f'#!/bin/sh\necho "$*" >> "{calls}"\n')
    (fake_bin / "cmake").chmod(0o755)
    env = dict(os.environ, PATH=f"{fake_bin}:{os.environ['PATH']}")
    subprocess.run(in_common('cmake_build "$@"') + [str(tmp_path / "build"), *arguments], env=env, check=True,
                   timeout=30)
    configure = calls.read_text().splitlines()[0]
    assert ("-DPython_EXECUTABLE=" in configure) == builds_module, configure


@pytest.mark.parametrize("cached, builds_module", [("VORN_BUILD_PYTHON:BOOL=OFF", False),
                                                   ("VORN_BUILD_PYTHON:BOOL=ON", True)])
def test_a_build_without_the_module_in_its_cache_gets_no_interpreter(tmp_path, cached, builds_module):
    (tmp_path / "CMakeCache.txt").write_text(f"VORN_SANITIZE_THREAD:BOOL=ON\n{cached}\n")
    result = subprocess.run(in_common('builds_python_module "$@"') + [str(tmp_path)], timeout=30)
    assert (result.returncode == 0) == builds_module


def test_a_new_venv_is_installed_into_as_a_first_install(tmp_path):
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(tmp_path / "venv")], check=True,
                   timeout=60)
    result = subprocess.run(in_common(f'PY="{tmp_path}/venv/bin/python" unmet_pip_packages'), capture_output=True,
                            text=True, timeout=30)
    assert (result.returncode, result.stdout) == (1, "first install\n")



def list_skips(junit, cwd=None):
    return subprocess.run([sys.executable, str(CTEST_SKIPS), str(junit)], capture_output=True, text=True,
                          cwd=cwd, timeout=30)


def test_each_skipped_cpp_test_is_listed_with_every_line_of_its_reason(tmp_path):
    # As ctest writes it: googletest's output, XML's escapes in it, cut after 300 KB. Only
    # the skipped ones are listed, one that ctest did not run with ctest's word for it.
    junit = tmp_path / "junit.xml"
    junit.write_text(textwrap.dedent("""\
        <?xml version="1.0" encoding="UTF-8"?>
        <testsuite name="(empty)" tests="6" failures="1" disabled="0" skipped="4">
        <testcase name="Paced.FourFeeds" classname="Paced.FourFeeds" status="notrun">
        <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
        <properties/>
        <system-out>[ RUN      ] Paced.FourFeeds
        a log line of the test
        tests/paced_test.cpp:88: Skipped
        rates not checked: a device was 306.1 ms behind, &lt;= 10.0 ms allowed
        the machine held its threads back 300.2 ms &amp; more
        Google Test trace:
        HERE/tests/paced_test.cpp:80: 4 feeds

        [  SKIPPED ] Paced.FourFeeds (412 ms)
        [  SKIPPED ] 1 test, listed below:
        </system-out>
        </testcase>
        <testcase name="Paced.Bare" classname="Paced.Bare" status="notrun">
        <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
        <system-out>[ RUN      ] Paced.Bare
        unknown file: Skipped

        [  SKIPPED ] Paced.Bare (0 ms)
        </system-out>
        </testcase>
        <testcase name="Long.Output" classname="Long.Output" status="notrun">
        <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
        <system-out>[ RUN      ] Long.Output
        log line 8555 of...
        [This part of the test output was removed since it exceeds the threshold of 307200 bytes.]
        </system-out>
        </testcase>
        <testcase name="Off.ByCtest" classname="Off.ByCtest" status="notrun">
        <skipped message="Disabled"/>
        </testcase>
        <testcase name="Ran.AndFailed" classname="Ran.AndFailed" status="fail">
        <failure message="Failed"/>
        <system-out>x.cpp:3: Skipped
        not a skip of this test
        </system-out>
        </testcase>
        <testcase name="Ran.AndPassed" classname="Ran.AndPassed" status="run"><system-out/></testcase>
        </testsuite>
        """).replace("HERE", str(tmp_path)))
    result = list_skips(junit, cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == [
        "C++ tests skipped (4), with their reasons:",
        "SKIPPED Paced.FourFeeds",
        "    tests/paced_test.cpp:88: rates not checked: a device was 306.1 ms behind, <= 10.0 ms allowed",
        "    the machine held its threads back 300.2 ms & more",
        "    Google Test trace:",
        "    tests/paced_test.cpp:80: 4 feeds",  # from the source folder it ran in
        "SKIPPED Paced.Bare",
        "    unknown file: (no reason given)",
        "SKIPPED Long.Output",
        "    its reason is not in the output ctest kept: ctest -R '^Long.Output$' -V shows it",
        "SKIPPED Off.ByCtest",
        "    not run by ctest: Disabled",
    ]


def test_the_reason_of_a_skip_reaches_the_list_through_ctest(tmp_path):
    # ctest's own JUnit file, from the ctest that ./scripts/test runs (the .venv's): its
    # format is what the list reads, so a ctest that no longer keeps a skip's output there
    # fails here. A shell command stands in for a googletest program: no compiler needed.
    ctest = Path(sys.executable).parent / "ctest"
    if not ctest.exists():
        ctest = Path(shutil.which("ctest"))
    source = tmp_path / "src"
    source.mkdir()
    (source / "CMakeLists.txt").write_text(textwrap.dedent("""\
        cmake_minimum_required(VERSION 3.21)
        project(skips LANGUAGES NONE)
        enable_testing()
        add_test(NAME Paced.Case COMMAND sh -c "printf '[ RUN      ] Paced.Case\\\\nt.cpp:9: Skipped\\\\nlate by 306 ms\\\\nheld 300 ms\\\\n[  SKIPPED ] Paced.Case\\\\n'")
        set_tests_properties(Paced.Case PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
        add_test(NAME Plain.Passes COMMAND sh -c "echo t.cpp:1: Skipped")
        """))
    build = tmp_path / "build"
    subprocess.run([str(ctest.parent / "cmake"), "-S", str(source), "-B", str(build)], check=True,
                   capture_output=True, timeout=120)
    junit = build / "junit.xml"
    subprocess.run([str(ctest), "--test-dir", str(build), "--output-on-failure", "--output-junit", str(junit)],
                   check=True, capture_output=True, timeout=120)
    result = list_skips(junit)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == ["C++ tests skipped (1), with their reasons:", "SKIPPED Paced.Case",
                                          "    t.cpp:9: late by 306 ms", "    held 300 ms"]


@pytest.mark.parametrize("written", [None, "", "<testsuite><testcase name='A.B'>"])
def test_a_junit_file_that_cannot_be_read_fails_and_says_so(tmp_path, written):
    # No list must never read as "nothing skipped": ./scripts/test fails with it.
    junit = tmp_path / "junit.xml"
    if written is not None:
        junit.write_text(written)
    result = list_skips(junit)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.startswith(f"ERROR: the C++ tests' skips cannot be listed: {junit}: ")


SKIP_JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite tests="1" skipped="1"><testcase name="Paced.Case" status="notrun">
<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/><system-out>t.cpp:9: Skipped
late by 306 ms
[  SKIPPED ] Paced.Case
</system-out></testcase></testsuite>
"""


@pytest.mark.parametrize("arguments, ctest_status, writes_junit, status", [
    (["--asan"], 0, True, 0),
    (["--tsan", "Paced"], 0, True, 0),
    (["--asan"], 8, True, 1),   # a failed test fails the run, its skips still listed
    (["--tsan"], 0, False, 1),  # a run whose skips cannot be listed is no pass
])
def test_a_sanitizer_run_lists_its_skips_and_fails_with_its_tests(tmp_path, arguments, ctest_status, writes_junit,
                                                                   status):
    # ./scripts/test itself, in a tree of its own whose .venv is this one but for cmake and
    # ctest: stand-ins that build nothing and end as a run of the tests would.
    scripts = COMMON.parent
    root = tmp_path / "tree"
    (root / "scripts").mkdir(parents=True)
    for name in ("test", "common.sh", "ctest_skips.py"):
        shutil.copy(scripts / name, root / "scripts" / name)
    venv = root / ".venv"
    (venv / "bin").mkdir(parents=True)
    shutil.copy(Path(sys.prefix) / "pyvenv.cfg", venv / "pyvenv.cfg")
    (venv / "lib").symlink_to(Path(sys.prefix) / "lib")
    (venv / "bin" / "python").symlink_to(sys.executable)
    (venv / "bin" / "cmake").write_text('#!/bin/sh\nwhile [ $# -gt 0 ]; do [ "$1" = -B ] && mkdir -p "$2"; shift; done\n'
                                        "exit 0\n")
    junit = tmp_path / "junit.xml"
    junit.write_text(SKIP_JUNIT)
    (venv / "bin" / "ctest").write_text(textwrap.dedent(f"""\
        #!/bin/sh
        echo "ctest $*"
        while [ $# -gt 0 ]; do
          if [ "$1" = --output-junit ] && [ {int(writes_junit)} = 1 ]; then cp "{junit}" "$2"; fi
          shift
        done
        exit {ctest_status}
        """))
    for tool in ("cmake", "ctest"):
        (venv / "bin" / tool).chmod(0o755)
    result = subprocess.run(["bash", str(root / "scripts" / "test"), *arguments], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == status, result.stdout + result.stderr
    ran = result.stdout.splitlines()[0]
    assert ran.startswith(f"ctest --test-dir {root}/build-{arguments[0][2:]} "), ran
    assert ran.endswith(" -R Paced") == (len(arguments) == 2), ran
    if writes_junit:
        assert result.stdout.splitlines()[1:] == ["C++ tests skipped (1), with their reasons:", "SKIPPED Paced.Case",
                                                  "    t.cpp:9: late by 306 ms"]
    else:
        assert "ERROR: the C++ tests' skips cannot be listed" in result.stderr
