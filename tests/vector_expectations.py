#!/usr/bin/env python3
"""vector_expectations.py PROFILE VECTORS REPORT [JUNIT]: checks the conformance
vectors item of a Varnok JSON report against what the vector files and the
provider's measured behaviour say, vector by vector.

The expectations are computed here from the files themselves, with
Python's own JSON reader, never from Varnok's output:
- not applicable: a hash other than SHA-1, SHA-256, SHA-384 and SHA-512; an
  MGF other than MGF1, or an MGF1 hash other than the message hash; a curve
  other than P-256, P-384 and P-521; a key of more than two primes; an ECDH
  peer that is not an uncompressed point of the curve;
- every other vector agrees, except where the PROFILE says otherwise:
  store    the built-in store: nothing else.
  softhsm  SoftHSM2 2.6.1 (../shared/wycheproof/README.md): its OAEP takes a
           label and ignores it, so the valid vectors with a label in
           SHA-1/MGF1-SHA-1 groups disagree; OAEP with other hashes it lacks
           (CKR_ARGUMENTS_BAD at C_DecryptInit), and those groups are not
           supported: nothing is padded on the host in its place.
  tpm      tpm2-pkcs11 over swtpm: no EC key objects, no private RSA imports,
           so those files are not supported; PSS only with a salt of the
           hash's length (others not supported), and it accepts signatures
           whose salt length was changed (comment "s_len changed ...").
           An empty signature gets CKR_ARGUMENTS_BAD from its C_Verify and
           leaves the session's operation active, which its C_VerifyFinal
           does not end: the next vector of the group may get
           CKR_OPERATION_ACTIVE at C_VerifyInit, no verdict.
  wine     Wine 8.0's key storage library: no ECC blobs, no decryption (not
           supported); PSS with SHA-1 answers every signature but an
           empty one with NTE_INTERNAL_ERROR, no verdict.
Who decided: an agreed or disagreed vector with a call was decided by the
provider (providerCalled). Every input reaches the provider, so no vector
may be decidedOnHost, and none noVerdict but where the profile says.
With JUNIT, the JUnit XML report of the same run is checked too: one test
case per file, failed when the file has disagreements, its message naming
their tcIds. It prints one line per file or vector that differs, then
"checked N files, M vectors".
"""
import glob
import json
import os
import sys
import xml.etree.ElementTree as ET

HASHES = {"SHA-1": 20, "SHA-256": 32, "SHA-384": 48, "SHA-512": 64}
CURVES = {"secp256r1": 32, "secp384r1": 48, "secp521r1": 66}


def schema_of(data):
    return data["schema"][:-5] if data["schema"].endswith(".json") else data["schema"]


def group_not_applicable(schema, group):
    if schema == "ecdsa_p1363_verify_schema_v1":
        if group["publicKey"]["curve"] not in CURVES:
            return "curve"
    if schema == "ecdh_ecpoint_test_schema_v1":
        if group["curve"] not in CURVES:
            return "curve"
    if "sha" in group and group["sha"] not in HASHES:
        return "hash"
    if "mgf" in group and (group["mgf"] != "MGF1" or group["mgfSha"] != group["sha"]):
        return "mgf"
    if "otherPrimeInfos" in group.get("privateKey", {}):
        return "primes"
    return None


def vector_not_applicable(schema, group, test):
    if schema != "ecdh_ecpoint_test_schema_v1":
        return None
    size = CURVES[group["curve"]]
    peer = bytes.fromhex(test["public"])
    if len(peer) != 1 + 2 * size or peer[0] != 4:
        return "peer"
    if len(bytes.fromhex(test["private"]).lstrip(b"\0")) > size:
        return "private"
    return None


def expected_outcome(profile, schema, group, test):
    """The outcome the profile expects of an applicable vector, and whether
    its padding is done on the host."""
    invalid = test["result"] == "invalid"
    if profile == "softhsm":
        if schema == "rsaes_oaep_decrypt_schema_v1":
            if group["sha"] != "SHA-1":
                return "notSupported", False
            if test["label"] and test["result"] == "valid":
                return "disagreed", False
        return "agreed", False
    if profile == "tpm":
        if schema in ("ecdsa_p1363_verify_schema_v1", "ecdh_ecpoint_test_schema_v1", "rsaes_oaep_decrypt_schema_v1",
                      "rsaes_pkcs1_decrypt_schema_v1", "rsassa_pkcs1_generate_schema_v1"):
            return "notSupported", False
        if schema == "rsassa_pss_verify_schema_v1":
            if group["sLen"] != HASHES[group["sha"]]:
                return "notSupported", False
            if invalid and test["comment"].startswith("s_len changed"):
                return "disagreed", False
        return "agreed", False
    if profile == "wine":
        if schema in ("ecdsa_p1363_verify_schema_v1", "ecdh_ecpoint_test_schema_v1", "rsaes_oaep_decrypt_schema_v1",
                      "rsaes_pkcs1_decrypt_schema_v1"):
            return "notSupported", False
        if schema == "rsassa_pss_verify_schema_v1" and group["sha"] == "SHA-1" and test["sig"]:
            # NTE_INTERNAL_ERROR for every signature but an empty one: a
            # fault of the provider's, no verdict on any of them.
            return "noVerdict", False
        return "agreed", False
    return "agreed", False


def expectations(profile, path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    schema = schema_of(data)
    for group in data["testGroups"]:
        group_na = group_not_applicable(schema, group)
        for test in group["tests"]:
            na = group_na or vector_not_applicable(schema, group, test)
            if na:
                yield test["tcId"], "notApplicable", False
            else:
                outcome, host = expected_outcome(profile, schema, group, test)
                yield test["tcId"], outcome, host


def all_tests(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    for group in data["testGroups"]:
        yield from group["tests"]


def junit_cases(path):
    cases = {}
    for case in ET.parse(path).getroot().iter("testcase"):
        if case.get("classname") == "Varnok.vectors":
            failure = case.find("failure")
            cases[case.get("name")] = None if failure is None else failure.get("message")
    return cases


def main():
    profile, directory, report_path = sys.argv[1:4]
    junit = junit_cases(sys.argv[4]) if len(sys.argv) > 4 else None
    with open(report_path, encoding="utf-8") as f:
        report = json.load(f)
    files = {}
    for item in report["items"]:
        if item["id"] == "vectors":
            for entry in item["vectorFiles"]:
                files[entry["file"]] = entry
    paths = sorted(glob.glob(os.path.join(directory, "*_test.json")))
    problems = []
    count = 0
    for path in paths:
        name = os.path.basename(path)
        entry = files.pop(name, None)
        if entry is None:
            problems.append("%s: not in the report" % name)
            continue
        expected = list(expectations(profile, path))
        results = entry["results"]
        if len(results) != len(expected):
            problems.append("%s: %d results for %d vectors" % (name, len(results), len(expected)))
            continue
        counts = {"agreed": 0, "disagreed": 0, "noVerdict": 0, "decidedOnHost": 0, "notSupported": 0,
                  "notApplicable": 0}
        host = 0
        after_empty = set()
        previous = None
        for test in all_tests(path):
            if previous is not None and previous.get("sig") == "":
                after_empty.add(test["tcId"])
            previous = test
        for (tc_id, outcome, padded), result in zip(expected, results):
            count += 1
            if profile == "tpm" and tc_id in after_empty and result["outcome"] == "noVerdict":
                outcome = "noVerdict"
            counts[outcome] += 1
            host += 1 if padded else 0
            # A verdict is the provider's: its call reached it. (A group not
            # supported may be answered from what the provider refused
            # before, without asking it again.)
            if "call" in result and outcome in ("agreed", "disagreed") and not result["providerCalled"]:
                problems.append("%s: tcId %d: providerCalled %s for %s" % (name, tc_id, result["providerCalled"],
                                                                          outcome))
            if result["tcId"] != tc_id or result["outcome"] != outcome:
                problems.append("%s: tcId %d: %s, expected tcId %d %s" % (name, result["tcId"], result["outcome"],
                                                                          tc_id, outcome))
            elif "call" in result and result.get("hostPadding", False) != padded:
                problems.append("%s: tcId %d: hostPadding %s" % (name, tc_id, result.get("hostPadding")))
        if junit is not None:
            failing = [(tc_id, result["outcome"]) for (tc_id, _, _), result in zip(expected, results)
                       if result["outcome"] in ("disagreed", "noVerdict")]
            disagreed = [str(tc_id) for tc_id, outcome in failing if outcome == "disagreed"]
            faults = [str(tc_id) for tc_id, outcome in failing if outcome == "noVerdict"]
            message = None
            if disagreed:
                message = "%d disagreed: tcIds %s" % (len(disagreed), ", ".join(disagreed))
            elif faults:
                message = "%d without a verdict: tcIds %s" % (len(faults), ", ".join(faults))
            if name not in junit:
                problems.append("%s: no JUnit test case" % name)
            else:
                got = junit.pop(name)
                if got != message:
                    problems.append("%s: JUnit failure %r, expected %r" % (name, got, message))
        for key, value in counts.items():
            if entry[key] != value:
                problems.append("%s: %s %d, expected %d" % (name, key, entry[key], value))
        if entry["hostPadded"] != host:
            problems.append("%s: hostPadded %d, expected %d" % (name, entry["hostPadded"], host))
    for name in files:
        problems.append("%s: in the report, not in the directory" % name)
    for name in junit or {}:
        problems.append("%s: a JUnit test case, not in the directory" % name)
    for problem in problems:
        print(problem)
    print("checked %d files, %d vectors" % (len(paths), count))


if __name__ == "__main__":
    main()
