#!/usr/bin/env python3
"""report_summary.py FILE: reads a Varnok report with Python's own parsers
(json, xml.etree) and prints what it says, one fact a line, so that a test
can compare the whole report with an exact text. Figures that differ from
run to run (times) are checked here and printed as "timed" or "BAD ...".
"""
import json
import re
import sys
import xml.etree.ElementTree as ET

TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


def number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and value >= 0


def timed(value):
    return "timed" if number(value) else "untimed" if value is None else "BAD %r" % (value,)


def status_text(entry):
    # The code three ways must agree: number, hexadecimal and name.
    if int(entry["statusHex"], 16) != entry["status"] or not re.match(r"^0x[0-9a-f]{8}$", entry["statusHex"]):
        return "BAD status %r %r" % (entry["status"], entry["statusHex"])
    if (entry["status"] == 0) != (entry["name"] == "OK"):
        return "BAD name %r" % (entry["name"],)
    return entry["name"] if entry["name"] is not None else entry["statusHex"]


def load_figures(row):
    # A row measured something and checked it: calls made and checked,
    # percentiles in order, a speed-up where a row of one thread exists.
    percentiles = [row[k] for k in ("p50Microseconds", "p95Microseconds", "p99Microseconds")]
    sound = (all(number(p) for p in percentiles) and percentiles[0] <= percentiles[1] <= percentiles[2]
             and number(row["operationsPerSecond"]) and row["operationsPerSecond"] > 0
             and row["operations"] > 0 and 0 < row["checked"] <= row["operations"]
             and (row["speedup"] is None or number(row["speedup"])))
    return "figures" if sound else "BAD %r" % (row,)


def summarize_json(path):
    with open(path, encoding="utf-8") as f:
        report = json.load(f)
    lines = ["%s %s" % (report["program"], report["version"]),
             "provider %s" % report["provider"],
             "startTime %s" % ("ok" if TIMESTAMP.match(report["startTime"]) else "BAD " + report["startTime"]),
             "opened %s passed %s" % (report["providerOpened"], report["passed"])]
    # The status of a failed opening, and why a run was cut short: present
    # always, null when there is nothing to say.
    if (report["openStatus"] is None) != report["providerOpened"]:
        lines.append("BAD openStatus %r" % (report["openStatus"],))
    elif report["openStatus"] is not None:
        lines.append("openStatus %s" % status_text(report["openStatus"]))
    cut = report["cutShort"]
    if cut is not None:
        lines.append("cutShort %s %s | %s" % (cut["reason"], cut["signal"], cut["message"]))
    for item in report["items"]:
        verdict = "passed" if item["passed"] else "failed"
        lines.append("item %s | %s | %s %s" % (item["id"], item["title"], verdict, timed(item["durationMicroseconds"])))
        if item["cutShort"]:
            lines.append("  cut short")
        for text in item["misbehaviours"]:
            lines.append("  misbehaviour %s" % text)
        for line in item["statusLines"]:
            lines.append("  %s | %s %s" % (line["label"], status_text(line), timed(line["durationMicroseconds"])))
        for enumeration in item["enumerations"]:
            ended = "normally" if enumeration["endedNormally"] else "early"
            lines.append("  enumeration %s | %s %s" % (enumeration["function"], status_text(enumeration), ended))
        for row in item.get("rows", []):
            lines.append("  row %s | %d threads | failures %d | %s" % (row["operation"], row["threads"], row["failures"],
                                                                     load_figures(row)))
        for skipped in item.get("operationsNotRun", []):
            lines.append("  not run %s | %s" % (skipped["operation"], skipped["reason"]))
        if "checks" in item:
            # The contract item: its counts, and every check not kept. Key
            # names carry the process's id, which differs from run to run.
            counts = {}
            for check in item["checks"]:
                counts[check["verdict"]] = counts.get(check["verdict"], 0) + 1
            lines.append("  checks %d: %s" % (len(item["checks"]), ", ".join(
                "%d %s" % (counts.get(v, 0), v) for v in ("kept", "failed", "warned", "notSupported"))))
            for check in item["checks"]:
                if check["check"] != check["call"] + ": " + check["expected"]:
                    lines.append("  BAD check %r" % (check,))
                if check["verdict"] != "kept":
                    lines.append(re.sub(r"VARNOK_CONTRACT_\d+_", "VARNOK_CONTRACT_<pid>_", "  check %s | %s | %s | %s" % (
                        check["verdict"], check["section"], check["check"], check["got"])))
            if item["hungCall"] is not None:
                lines.append("  hung %s" % item["hungCall"])
    for line in report["otherStatusLines"]:
        lines.append("other %s | %s %s" % (line["label"], status_text(line), timed(line["durationMicroseconds"])))
    if "bench" in report:
        lines.append("bench runs %d" % report["bench"]["runs"])
        for item in report["bench"]["items"]:
            lines.append("bench item %s | %s" % (item["id"], item["title"]))
            for call in item["calls"]:
                figures = [call[k] for k in ("medianMicroseconds", "p95Microseconds", "maxMicroseconds")]
                ordered = all(number(f) for f in figures) and figures[0] <= figures[2] and figures[1] <= figures[2]
                speed = number(call["operationsPerSecond"]) and call["operationsPerSecond"] > 0
                lines.append("  %s | %d %s" % (call["call"], call["count"],
                                               "figures" if ordered and speed else "BAD %r" % (call,)))
    return lines


def summarize_junit(path):
    root = ET.parse(path).getroot()
    lines = ["testsuites %s tests %s failures %s" % (root.get("name"), root.get("tests"), root.get("failures"))]
    for suite in root.findall("testsuite"):
        stamp = "ok" if TIMESTAMP.match(suite.get("timestamp", "")) else "BAD"
        lines.append("testsuite %s | tests %s failures %s errors %s | timestamp %s" % (
            suite.get("name"), suite.get("tests"), suite.get("failures"), suite.get("errors"), stamp))
        for prop in suite.findall("properties/property"):
            lines.append("  property %s = %s" % (prop.get("name"), prop.get("value")))
        cases = suite.findall("testcase")
        if str(len(cases)) != suite.get("tests"):
            lines.append("BAD count of test cases %d" % len(cases))
        for case in cases:
            time = case.get("time")
            lines.append("  testcase %s | %s | %s" % (case.get("classname"), case.get("name"),
                                                      "timed" if time and float(time) >= 0 else "BAD"))
            for failure in case.findall("failure"):
                lines.append("    failure %s" % failure.get("message"))
                for text in (failure.text or "").splitlines():
                    lines.append("      %s" % text)
            for skipped in case.findall("skipped"):
                lines.append("    skipped %s" % skipped.get("message"))
    return lines


def main():
    path = sys.argv[1]
    lines = summarize_json(path) if path.endswith(".json") else summarize_junit(path)
    sys.stdout.write("".join(line + "\n" for line in lines))


if __name__ == "__main__":
    main()
