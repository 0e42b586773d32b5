// End-to-end runs of the conformance vectors ("--vectors") against the
// Linux store: the whole shipped selection, checked vector by vector by
// tests/vector_expectations.py from the files themselves; a file made to
// disagree; where the vectors are not; and how the item sits among the
// others (after the items, never benchmarked, its keys known to --cleanup).
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "e2e_store_support.h"
#include "process_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::kBanner;

const char kSoftware[] = "Microsoft Software Key Storage Provider";
const char kDone[] = "I: Application is done.\n";
const std::string kVectors = std::string(VARNOK_SOURCE_DIR) + "/third_party/wycheproof/testvectors_v1";

// expectations is what tests/vector_expectations.py says of a report.
std::string expectations(const std::string& profile, const std::string& directory, const std::string& json,
                         const std::string& xml = "") {
  std::vector<std::string> argv = {"python3", std::string(VARNOK_SOURCE_DIR) + "/tests/vector_expectations.py", profile,
                                   directory, json};
  if (!xml.empty()) argv.push_back(xml);
  const testing_support::Ran ran = testing_support::runProgram(argv);
  return ran.status == 0 ? ran.output : ran.output + "(vector_expectations.py failed)";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// fileLine matches the item's line of a file; the counts are checked from
// the report, vector by vector.
std::regex fileLine() {
  return std::regex(" [a-z0-9_]+_test\\.json: [0-9]+ agreed, [0-9]+ disagreed, [0-9]+ not supported, [0-9]+ not "
                    "applicable\n");
}

class VectorsRunTest : public e2e::KeyStoreTest {
 protected:
  std::string json() const { return home() + "/r.json"; }
  std::string xml() const { return home() + "/r.xml"; }
  std::string directory(const std::string& name) const {
    const std::string path = home() + "/" + name;
    fs::create_directories(path);
    return path;
  }
};

// The built-in store agrees with every applicable vector of the selection:
// the console has one line per file, the reports one record per vector, and
// vector_expectations.py finds each as the files say.
TEST_F(VectorsRunTest, TheStoreAgreesWithEveryApplicableVector) {
  e2e::Invocation invocation;
  invocation.args = {"--vectors", "--strict", "--report=" + json(), "--report=" + xml(), kSoftware};
  invocation.timeoutSeconds = 600;
  const e2e::RunResult r = run(invocation);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  const std::string head = std::string(kBanner) + "\nTEST - Conformance vectors:\n";
  const std::string tail = "DONE\n\n" + std::string(kDone);
  ASSERT_GE(r.out.size(), head.size() + tail.size());
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  const std::string lines = r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
  const std::regex pattern = fileLine();
  const auto count = std::distance(std::sregex_iterator(lines.begin(), lines.end(), pattern), std::sregex_iterator());
  EXPECT_EQ(count, 42);
  EXPECT_EQ(std::regex_replace(lines, pattern, ""), "");
  EXPECT_EQ(expectations("store", kVectors, json(), xml()), "checked 42 files, 7921 vectors\n");
}

// A file whose results are turned round disagrees where it was changed: the
// error lines name the tcId, what was expected and what the store answered,
// "--strict" exits 3, and JUnit fails that file alone. A file that is no
// vector file gets its one line, and the others still run.
TEST_F(VectorsRunTest, AChangedFileDisagreesAndABadOneStandsAlone) {
  const std::string dir = directory("vectors");
  std::string text = readFile(kVectors + "/rsa_pss_2048_sha256_mgf1_32_test.json");
  // The results of tcIds 1 and 67 turned round.
  for (const auto& [id, from, to] : {std::tuple<int, const char*, const char*>{1, "\"valid\"", "\"invalid\""},
                                     std::tuple<int, const char*, const char*>{67, "\"invalid\"", "\"valid\""}}) {
    const std::size_t at = text.find("\"tcId\": " + std::to_string(id) + ",");
    ASSERT_NE(at, std::string::npos);
    const std::string key = "\"result\": ";
    const std::size_t result = text.find(key + from, at);
    ASSERT_NE(result, std::string::npos);
    text.replace(result + key.size(), std::strlen(from), to);
  }
  writeFile(dir + "/b_changed_test.json", text);
  writeFile(dir + "/a_broken_test.json", "{\"schema\": \"rsassa_pss_verify_schema_v1\"}");
  writeFile(dir + "/notes.txt", "not a vector file by its name");
  const e2e::RunResult r =
      run({"--vectors=" + dir, "--strict", "--report=" + json(), "--report=" + xml(), kSoftware});
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(r.out, std::string(kBanner) + "\nTEST - Conformance vectors:\n" +
                       " b_changed_test.json: 106 agreed, 2 disagreed, 0 not supported, 0 not applicable\n"
                       "DONE\n\n" + kDone);
  EXPECT_EQ(r.err,
            " E: a_broken_test.json: not a Wycheproof vector file (no schema or no testGroups).\n"
            " E: b_changed_test.json: tcId 1, expected invalid: accepted (valid signature)\n"
            " E: b_changed_test.json: tcId 67, expected valid: NCryptVerifySignature BAD_SIGNATURE (s_len changed to "
            "0)\n");
  const std::string report = readFile(xml());
  EXPECT_NE(report.find("name=\"a_broken_test.json\""), std::string::npos);
  EXPECT_NE(report.find("message=\"2 disagreed: tcIds 1, 67\""), std::string::npos);
  EXPECT_NE(report.find("message=\"a_broken_test.json: not a Wycheproof vector file"), std::string::npos);
}

// Vectors that cannot be found are a bad parameter: the banner, one error
// line naming the path, exit status 1, nothing run.
TEST_F(VectorsRunTest, WhereTheVectorsAreNot) {
  const std::string empty = directory("empty");
  writeFile(directory("other") + "/x.json", "{}");
  struct Case {
    std::string argument, error;
  };
  const Case cases[] = {
      {"--vectors=" + home() + "/missing", "E: --vectors=PATH: '" + home() + "/missing' does not exist.\n"},
      {"--vectors=" + empty, "E: --vectors=PATH: '" + empty + "' holds no vector files (*_test.json).\n"},
      {"--vectors=" + home() + "/other", "E: --vectors=PATH: '" + home() + "/other' holds no vector files (*_test.json).\n"},
      {"--vectors=", "E: --vectors=PATH needs a path.\n"},
  };
  for (const Case& c : cases) {
    const e2e::RunResult r = run({c.argument, kSoftware});
    EXPECT_EQ(r.exitStatus, 1) << c.argument;
    EXPECT_EQ(r.out, kBanner) << c.argument;
    EXPECT_EQ(r.err, c.error) << c.argument;
  }
  // A program without its shipped selection beside it, or installed.
  const std::string bin = directory("bin");
  fs::copy_file(VARNOK_BINARY, bin + "/Varnok");
  e2e::Invocation invocation;
  invocation.program = bin + "/Varnok";
  invocation.args = {"--VECTORS", kSoftware};
  const e2e::RunResult r = run(invocation);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "E: --vectors: the shipped vectors are in neither '" + bin + "/wycheproof/testvectors_v1' nor '" +
                       home() + "/share/varnok/wycheproof/testvectors_v1'.\n");
}

// The item runs after the selected items, whatever the command line's
// order; "--bench" repeats the items and not it; one file runs alone.
TEST_F(VectorsRunTest, AfterTheItemsAndNeverBenchmarked) {
  const std::string dir = directory("one");
  const std::string file = dir + "/rsa_signature_2048_sha256_test.json";
  fs::copy_file(kVectors + "/rsa_signature_2048_sha256_test.json", file);
  const std::string line = " rsa_signature_2048_sha256_test.json: 259 agreed, 0 disagreed, 0 not supported, "
                           "0 not applicable\n";
  const e2e::RunResult r = run({"--vectors=" + file, "-sign", "--bench=2", "--report=" + json(), kSoftware});
  EXPECT_EQ(r.exitStatus, 0);
  const std::size_t sign = r.out.find("TEST - Digital signature:\n");
  const std::size_t vectors = r.out.find("TEST - Conformance vectors:\n" + line + "DONE\n\n");
  ASSERT_NE(sign, std::string::npos) << r.out;
  ASSERT_NE(vectors, std::string::npos) << r.out;
  EXPECT_LT(sign, vectors);
  EXPECT_EQ(r.out.find("Conformance vectors", vectors + std::strlen("TEST - Conformance vectors")), std::string::npos);
  const std::string report = readFile(json());
  EXPECT_EQ(report.find("\"id\": \"vectors\"", report.find("\"bench\"")), std::string::npos);
  EXPECT_NE(report.find("\"id\": \"vectors\""), std::string::npos);
}

// "--cleanup" deletes the keys that the vectors name on a provider that
// refuses unnamed ones, when a killed run left them.
TEST_F(VectorsRunTest, CleanupKnowsTheVectorsKeys) {
  ASSERT_EQ(storeKey(L"RSA", L"VARNOK_VECTOR_KEY"), 0);
  const e2e::RunResult r = run({"--cleanup", kSoftware});
  using testing_support::status;
  EXPECT_EQ(r.out, std::string(kBanner) + "\nCLEANUP - Leftover test keys:\n" +
                       status("NCryptOpenKey(VARNOK_VECTOR_KEY)", " OK", 1) +
                       status("NCryptDeleteKey(VARNOK_VECTOR_KEY)", " OK", 1) + "DONE\n\n" + kDone);
  EXPECT_TRUE(storedFiles().empty());
}

}  // namespace
