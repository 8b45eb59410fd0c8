#!/usr/bin/env python3
"""Reads a JUnit XML file as CI servers do and checks the elements and attributes the JUnit
schema requires, and that each count matches its elements; prints one line per test suite:
name, tests, failures, errors, skipped, then each failing, erroneous or skipped case as
"element name: text" (a skipped case: its message)."""
import sys
import xml.etree.ElementTree as ElementTree

root = ElementTree.parse(sys.argv[1]).getroot()
assert root.tag == "testsuites", root.tag
for suite in root.findall("testsuite"):
    for attribute in ("name", "tests", "failures", "errors", "skipped", "timestamp", "time",
                      "hostname"):
        assert attribute in suite.attrib, f"testsuite lacks {attribute}"
    cases = suite.findall("testcase")
    assert int(suite.get("tests")) == len(cases), "tests differs from the test cases"
    told = []
    counts = {"failure": 0, "error": 0, "skipped": 0}
    for case in cases:
        assert case.get("name") and case.get("classname"), "a test case lacks its names"
        outcomes = [child for child in case if child.tag in counts]
        assert len(outcomes) <= 1, "a test case with more than one outcome"
        for outcome in outcomes:
            assert outcome.get("message"), f"a {outcome.tag} lacks its message"
            counts[outcome.tag] += 1
            text = outcome.text if outcome.tag != "skipped" else outcome.get("message")
            told.append(f"{outcome.tag} {case.get('name')}: {text}")
    for element, attribute in (("failure", "failures"), ("error", "errors"),
                               ("skipped", "skipped")):
        assert int(suite.get(attribute)) == counts[element], f"{attribute} differs from its elements"
    print(f"{suite.get('name')}|{len(cases)}|{counts['failure']}|{counts['error']}|"
          f"{counts['skipped']}|" + "|".join(told))
