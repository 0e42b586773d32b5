#!/usr/bin/env python3
"""contract_table.py REPORT.json: the contract item's table of checks as a
report file holds it, one check a line, "verdict | section | check", in run
order, so that a test can compare a provider's whole table with the one it
is known to give (tests/contract_*.txt). The process's id, which names the
item's keys, reads "<pid>"; the names hold it in ten digits, so that their
sizes are the same in every run. With --summary only the counts are
printed.
"""
import json
import re
import sys


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    with open(args[0], encoding="utf-8") as f:
        report = json.load(f)
    items = [item for item in report["items"] if item["id"] == "contract"]
    if len(items) != 1:
        sys.exit("no contract item in %s" % args[0])
    item = items[0]
    lines = []
    for check in item["checks"]:
        lines.append("%s | %s | %s" % (check["verdict"], check["section"],
                                        re.sub(r"VARNOK_CONTRACT_\d+_", "VARNOK_CONTRACT_<pid>_", check["check"])))
    if item["hungCall"] is not None:
        lines.append("hung | %s" % item["hungCall"])
    if "--summary" in sys.argv:
        counts = {}
        for check in item["checks"]:
            counts[check["verdict"]] = counts.get(check["verdict"], 0) + 1
        lines = ["%d checks: %s" % (len(item["checks"]), ", ".join(
            "%d %s" % (counts.get(v, 0), v) for v in ("kept", "failed", "warned", "notSupported")))]
    sys.stdout.write("".join(line + "\n" for line in lines))


if __name__ == "__main__":
    main()
