#!/usr/bin/python3
"""Reads a JUnit XML file as CI systems do (junitparser) and prints each test case
that did not pass, one a line: SUITE | CLASS | NAME | failure|skipped | MESSAGE.
Ends with status 1 when the file is no JUnit XML the reader takes, or when a suite's
counts disagree with its cases."""
import sys

import junitparser


def main():
    xml = junitparser.JUnitXml.fromfile(sys.argv[1])
    for suite in xml:
        failures = skipped = tests = 0
        for case in suite:
            tests += 1
            for result in case.result:
                kind = "failure" if isinstance(result, junitparser.Failure) else \
                       "skipped" if isinstance(result, junitparser.Skipped) else "error"
                failures += kind == "failure"
                skipped += kind == "skipped"
                print(f"{suite.name} | {case.classname} | {case.name} | {kind} | {result.message}")
        if (tests, failures, skipped) != (suite.tests, suite.failures, suite.skipped):
            print(f"{suite.name}: counts {suite.tests}/{suite.failures}/{suite.skipped}, "
                  f"cases {tests}/{failures}/{skipped}")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
