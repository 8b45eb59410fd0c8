#!/usr/bin/env python3
"""Reads a JUnit XML file as CI servers do and checks the elements and attributes the JUnit
schema requires; prints one line per test suite: name, tests, failures, and the failing cases."""
import sys
import xml.etree.ElementTree as ElementTree

root = ElementTree.parse(sys.argv[1]).getroot()
assert root.tag == "testsuites", root.tag
for suite in root.findall("testsuite"):
    for attribute in ("name", "tests", "failures", "errors", "timestamp", "time", "hostname"):
        assert attribute in suite.attrib, f"testsuite lacks {attribute}"
    cases = suite.findall("testcase")
    assert int(suite.get("tests")) == len(cases), "tests differs from the test cases"
    failing = []
    for case in cases:
        assert case.get("name") and case.get("classname"), "a test case lacks its names"
        for failure in case.findall("failure"):
            assert failure.get("message"), "a failure lacks its message"
            failing.append(f"{case.get('name')}: {failure.text}")
    assert int(suite.get("failures")) == len(failing), "failures differs from the failures"
    print(f"{suite.get('name')}|{len(cases)}|{len(failing)}|" + "|".join(failing))
