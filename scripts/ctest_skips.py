"""Lists each skipped C++ test with its reason, read from the JUnit file ctest wrote.

    ctest_skips.py <junit.xml>

ctest's --output-on-failure shows the output of failed tests only, so a skipped test's
reason (the message of GTEST_SKIP) would never reach the reader: this prints it, as
pytest's -rs does for Python. ctest keeps each test's output in the JUnit file, where
googletest wrote "<file>:<line>: Skipped", the message's lines, then "[  SKIPPED ] <test>".
A test that ctest itself did not run (disabled, a missing program) gets ctest's own word.
Exits 0 when the file was read (skips or none) and 1, saying why, when it cannot be.
"""

import os
import re
import sys
import xml.etree.ElementTree as ElementTree

SKIP_MARK = re.compile(r"^(?P<where>.+): Skipped$")
GTEST_LINE = re.compile(r"^\[[ A-Z=-]+\]")


def skip_reasons(output):
    """The lines of each GTEST_SKIP message in a test's output, the place first."""
    reasons = []
    lines = output.splitlines()
    for number, line in enumerate(lines):
        mark = SKIP_MARK.match(line)
        if not mark:
            continue
        message = []
        for following in lines[number + 1 :]:
            if GTEST_LINE.match(following):
                break
            message.append(following)
        while message and not message[-1].strip():
            message.pop()
        if not message:
            message = ["(no reason given)"]
        reasons.append([f"{mark.group('where')}: {message[0]}"] + message[1:])
    return reasons


def main(argv):
    if len(argv) != 2:
        print(f"usage: {argv[0]} <ctest JUnit file>", file=sys.stderr)
        return 2
    try:
        suite = ElementTree.parse(argv[1]).getroot()
    except (OSError, ElementTree.ParseError) as error:
        print(f"ERROR: the C++ tests' skips cannot be listed: {argv[1]}: {error}", file=sys.stderr)
        return 1
    skipped = [case for case in suite.iter("testcase") if case.find("skipped") is not None]
    if not skipped:
        return 0
    print(f"C++ tests skipped ({len(skipped)}), with their reasons:")
    here = os.getcwd() + os.sep
    for case in skipped:
        print(f"SKIPPED {case.get('name')}")
        reasons = skip_reasons(case.findtext("system-out") or "")
        if not reasons:
            why = case.find("skipped").get("message") or ""
            if why == "SKIP_REGULAR_EXPRESSION_MATCHED":
                # ctest keeps a test's first 300 KB of output, and the reason comes last.
                reasons = [[f"its reason is not in the output ctest kept: ctest -R '^{case.get('name')}$' -V shows it"]]
            else:
                reasons = [[f"not run by ctest: {why or 'no reason given'}"]]
        for reason in reasons:
            for line in reason:
                # A source's path as the reader would type it, from the source folder.
                if line.startswith(here):
                    line = line[len(here) :]
                print(f"    {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
