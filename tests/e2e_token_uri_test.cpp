// End-to-end runs of Varnok against SoftHSM2 tokens about names, URIs and
// the PIN: one reading of a URI (p11-kit's), a PIN that never shows, a name
// that opens the token or key it names and no other, and a listing that
// never passes for empty when it cannot see the keys.
#include <signal.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "interop_support.h"
#include "keystore.h"
#include "process_support.h"
#include "token_support.h"
#include "utf8.h"

namespace {

using e2e::kBanner;
using e2e::RunResult;
using testing_support::status;

const char kClosing[] = "I: Application is done.\n";
const char kSoftware[] = "Microsoft Software Key Storage Provider";
const char kSoftwareComment[] = "Software key store of Varnok on OpenSSL 3";

class TokenUriTest : public e2e::VarnokTest {
 protected:
  tokens::Tokens& up(const std::vector<std::string>& which) {
    tokens_ = std::make_unique<tokens::Tokens>(home() + "/tokens", which);
    return *tokens_;
  }
  tokens::Tokens& tokens() { return *tokens_; }

  RunResult runOn(const std::vector<std::string>& args, const std::vector<std::string>& more = {},
                  const std::string& input = "") {
    e2e::Invocation invocation;
    invocation.args = args;
    invocation.input = input;
    invocation.environment = more;
    for (const std::string& e : tokens_->environment()) invocation.environment.push_back(e);
    return run(invocation);
  }

  // registry is a registry of the test's own holding SoftHSM2 as "softhsm2".
  std::string registry() { return tokens_->registryEnvironment({{"softhsm2", tokens_->modulePath("softhsm")}}); }

  // expectNowhere checks that a secret shows in no output and no file given.
  static void expectNowhere(const RunResult& r, const std::string& secret, const std::vector<std::string>& files = {}) {
    for (const std::string* output : {&r.out, &r.err, &r.terminal}) {
      EXPECT_EQ(output->find(secret), std::string::npos) << *output;
    }
    for (const std::string& file : files) {
      const testing_support::Bytes bytes = testing_support::readFile(file);
      const std::string text(bytes.begin(), bytes.end());
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }

 private:
  std::unique_ptr<tokens::Tokens> tokens_;
};

const std::string kNoKeys = std::string(kBanner) + "\nLIST - Cryptographic keys:\n No keys were found.\n\n" + kClosing;

// What p11-kit reads a PIN from is what the opening reads it from; what it
// would not read one from (names in another case or encoded) opens nothing.
// In no case does the PIN show: not on the console, not in either report.
TEST_F(TokenUriTest, APinIsReadAsP11KitReadsItAndShowsNowhere) {
  tokens::Tokens& t = up({"softhsm"});
  const std::string pin = t.pin("softhsm");
  const std::string json = home() + "/run.json";
  const std::string xml = home() + "/run.xml";
  struct Case {
    std::string query;  // after the URI's module-path
    bool opens;
    std::string shownQuery;  // as the failure line shows it
  };
  const std::vector<Case> cases = {
      // p11-kit removes whitespace from the names (and values) it reads.
      {" pin-value=" + pin, true, ""},
      {"pin-value=" + pin.substr(0, 4) + " " + pin.substr(4), true, ""},
      // pinfile is p11-kit's old name of pin-source.
      {"pinfile=" + t.pinFile("softhsm"), true, ""},
      {"pinfile=" + home() + "/missing.pin", false, "pinfile=" + home() + "/missing.pin"},
      // Names that only look like pin-value: p11-kit refuses the URI, and
      // the value shows as a PIN's would.
      {"PIN-VALUE=" + pin, false, "PIN-VALUE=***"},
      {"Pin-Value=" + pin, false, "Pin-Value=***"},
      {"pin%2Dvalue=" + pin, false, "pin%2Dvalue=***"},
      {"%70in-value=" + pin, false, "%70in-value=***"},
      // An empty PIN, and a NUL at which p11-kit would cut the value.
      {"pin-value=", false, "pin-value=***"},
      {"pin-value=" + pin + "%00x", false, "pin-value=***"},
  };
  for (const Case& c : cases) {
    const std::string uri = t.uri("softhsm", c.query);
    const RunResult r = runOn({"-listKey", uri, "--report=" + json, "--report=" + xml});
    if (c.opens) {
      EXPECT_EQ(r.out, kNoKeys) << c.query;
      EXPECT_EQ(r.err, "") << c.query;
    } else {
      const std::string shown = t.uri("softhsm", c.shownQuery);
      EXPECT_EQ(r.out, std::string(kBanner) + kClosing) << c.query;
      EXPECT_EQ(r.err, "Error during opening KSP '" + shown + "'.\n") << c.query;
    }
    expectNowhere(r, pin, {json, xml});
  }
}

// A PIN source's path ends at no NUL: "/p%00x" names no file "/p", even
// when "/p" holds the PIN.
TEST_F(TokenUriTest, APinSourceWithANulOpensNothing) {
  tokens::Tokens& t = up({"softhsm"});
  const std::string pinFile = t.directory() + "/p";
  std::ofstream(pinFile) << t.pin("softhsm");
  const std::string uri = t.uri("softhsm", "pin-source=" + pinFile + "%00x");
  const RunResult r = runOn({"-listKey", uri});
  EXPECT_EQ(r.out + r.err, std::string(kBanner) + kClosing + "Error during opening KSP '" + uri + "'.\n");
  // The same file without the NUL opens the token.
  EXPECT_EQ(runOn({"-listKey", t.uri("softhsm", "pin-source=" + pinFile)}).out, kNoKeys);
}

// Without a PIN at hand (none in the name, no terminal) a token that holds
// keys cannot show them: the listing fails with the status for no PIN
// presented, the report says so and "--strict" fails. A token whose user
// PIN was never set says that instead.
TEST_F(TokenUriTest, AListingWithoutAPinIsAFailure) {
  tokens::Tokens& t = up({"softhsm"});
  t.tool("softhsm", {"--keypairgen", "--key-type", "rsa:1024", "--label", "K1", "--id", "01"});
  const std::string json = home() + "/run.json";
  const RunResult r = runOn({"-listKey", "--strict", "--report=" + json, t.label("softhsm")}, {registry()});
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(r.out, std::string(kBanner) + "\nLIST - Cryptographic keys:\n No PIN was presented.\n" +
                       status("NCryptEnumKeys()", " 0x8010006f", 1) + "\n" + kClosing);
  const testing_support::Bytes bytes = testing_support::readFile(json);
  const std::string report(bytes.begin(), bytes.end());
  EXPECT_NE(report.find("\"passed\": false"), std::string::npos) << report;

  // A second token, its user PIN never set (pkcs11-tool initializes it
  // without one).
  std::vector<std::string> environment = t.environment();
  environment.push_back("HOME=" + t.directory());
  const testing_support::Ran made =
      testing_support::runProgram({"pkcs11-tool", "--module", t.modulePath("softhsm"), "--slot-index", "1",
                                   "--init-token", "--label", "Unset", "--so-pin", "87654321"},
                                  environment);
  ASSERT_EQ(made.status, 0) << made.output;
  const RunResult unset = runOn({"-listKey", "-basicKey", "Unset"}, {registry()});
  const std::string notSet = " 0x80100010";
  EXPECT_EQ(unset.out, std::string(kBanner) +
                           "\nLIST - Cryptographic keys:\n The token is not ready to accept commands: its user PIN "
                           "was never set.\n" +
                           status("NCryptEnumKeys()", notSet, 1) + "\nTEST - Basic key operations:\n" +
                           status("NCryptCreatePersistedKey(RSA)", notSet, 1) + "DONE\n\n" + kClosing);
}

// A PIN typed at the prompt is used only when its line ends with Enter:
// input that ends first spends no try of the token's.
TEST_F(TokenUriTest, APinWhoseLineDoesNotEndIsNotTried) {
  tokens::Tokens& t = up({"softhsm"});
  e2e::Invocation typed;
  typed.args = {"-listKey", t.uri("softhsm")};
  typed.environment = t.environment();
  typed.terminal = true;
  // The whole PIN, then the end of input twice (Ctrl-D): no Enter.
  typed.terminalInput = t.pin("softhsm") + "\x04\x04";
  const RunResult r = run(typed);
  EXPECT_EQ(r.out, std::string(kBanner) + "\nLIST - Cryptographic keys:\n No PIN was presented.\n" +
                       status("NCryptEnumKeys()", " 0x8010006f", 1) + "\n" + kClosing);
  EXPECT_EQ(r.terminal, "PIN for Varnok SoftHSM: \r\n");
}

// The time the user takes at the prompt is not the call's: the first call
// that needs the login (the key's creation, which checks its name) is timed
// without it.
TEST_F(TokenUriTest, ThePromptIsNotPartOfTheCallsDuration) {
  tokens::Tokens& t = up({"softhsm"});
  const std::string json = home() + "/run.json";
  e2e::Invocation typed;
  typed.args = {"-basicKey", t.uri("softhsm"), "--report=" + json};
  typed.environment = t.environment();
  typed.terminal = true;
  typed.terminalInput = t.pin("softhsm") + "\n";
  typed.terminalDelayMs = 1500;
  const RunResult r = run(typed);
  EXPECT_NE(r.out.find(status("NCryptCreatePersistedKey(RSA)", " OK", 1)), std::string::npos) << r.out;
  const testing_support::Ran duration = testing_support::runProgram(
      {"python3", "-c",
       "import json, sys\n"
       "report = json.load(open(sys.argv[1]))\n"
       "lines = [l for i in report['items'] for l in i['statusLines'] if l['label'] == 'NCryptCreatePersistedKey(RSA)']\n"
       "print(lines[0]['status'], lines[0]['durationMicroseconds'])\n",
       json});
  ASSERT_EQ(duration.status, 0) << duration.output;
  std::istringstream in(duration.output);
  long statusValue = -1;
  double microseconds = -1;
  in >> statusValue >> microseconds;
  EXPECT_EQ(statusValue, 0) << duration.output;
  EXPECT_GE(microseconds, 0) << duration.output;
  EXPECT_LT(microseconds, 1e6) << duration.output;
}

// A token whose label reads like a URI is listed under a URI that opens
// that token, and no other: here its label names the other token's serial.
TEST_F(TokenUriTest, ALabelThatReadsLikeAUriOpensItsOwnToken) {
  tokens::Tokens& t = up({"softhsm"});
  const std::string first = t.serials("softhsm").at(0);
  const std::string label = "pkcs11:serial=" + first;
  std::vector<std::string> environment = t.environment();
  environment.push_back("HOME=" + t.directory());
  const std::string otherPin = "24681357";
  ASSERT_EQ(testing_support::runProgram({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin",
                                         "11223344", "--pin", otherPin},
                                        environment)
                .status,
            0);
  const std::vector<std::string> serials = t.serials("softhsm");
  ASSERT_EQ(serials.size(), 2u);
  const std::string second = serials[0] == first ? serials[1] : serials[0];
  // A key on the second token alone tells which token a run opened.
  testing_support::Ran key = testing_support::runProgram(
      {"pkcs11-tool", "--module", t.modulePath("softhsm"), "--token-label", label, "--login", "--pin", otherPin,
       "--keypairgen", "--key-type", "rsa:1024", "--label", "Only on the second", "--id", "02"},
      environment);
  ASSERT_EQ(key.status, 0) << key.output;

  const std::string name =
      "pkcs11:token=" + tokens::percentEncoded(label) + ";serial=" + second + "?module-name=softhsm2";
  const std::string comment = "PKCS#11 token of module softhsm2, manufacturer SoftHSM project, model SoftHSM v2, serial ";
  const RunResult list = runOn({"-listKSP"}, {registry()});
  const std::string firstEntry = "  Name: Varnok SoftHSM\n  Comment: " + comment + first + "\n\n";
  const std::string secondEntry = "  Name: " + name + "\n  Comment: " + comment + second + "\n\n";
  const bool firstFirst = serials[0] == first;
  EXPECT_EQ(list.out, std::string(kBanner) + "\nKSP list:\n KSP #1\n  Name: " + kSoftware + "\n  Comment: " +
                          kSoftwareComment + "\n\n KSP #2\n" + (firstFirst ? firstEntry : secondEntry) + " KSP #3\n" +
                          (firstFirst ? secondEntry : firstEntry));

  // Chosen at the prompt, it asks for its own PIN and lists its own key.
  e2e::Invocation chosen;
  chosen.args = {"-listKey"};
  chosen.environment = t.environment();
  chosen.environment.push_back(registry());
  chosen.input = firstFirst ? "3\n" : "2\n";
  chosen.terminal = true;
  chosen.terminalInput = otherPin + "\n";
  const RunResult r = run(chosen);
  EXPECT_EQ(r.terminal, "PIN for " + name + ": \r\n");
  EXPECT_NE(r.out.find("LIST - Cryptographic keys:\n +Only on the second (RSA)\n\n"), std::string::npos) << r.out;
}

// "-listKSP -r" shows for each token a URI that names it and no other,
// without a PIN: with the pin-source added it opens that token, though the
// two share a label; the built-in store has none.
TEST_F(TokenUriTest, EachListedTokenHasAUriThatOpensItAlone) {
  tokens::Tokens& t = up({"softhsm=2"});
  const RunResult list = runOn({"-listKSP", "-r"}, {registry()});
  EXPECT_EQ(list.exitStatus, 0);
  std::vector<std::string> serials = t.serials("softhsm");
  ASSERT_EQ(serials.size(), 2u);
  std::string expected = std::string(kBanner) + "\nKSP list:\n KSP #1\n  Name: " + kSoftware + "\n  Comment: " +
                         kSoftwareComment + "\n\n";
  std::vector<std::string> uris;
  for (std::size_t i = 0; i < serials.size(); ++i) {
    const std::string uri = "pkcs11:token=" + tokens::percentEncoded(t.label("softhsm")) + ";serial=" + serials[i] +
                            "?module-name=softhsm2";
    uris.push_back(uri);
    expected += " KSP #" + std::to_string(i + 2) + "\n  Name: " + t.label("softhsm") + " (serial " + serials[i] +
                ")\n  Comment: PKCS#11 token of module softhsm2, manufacturer SoftHSM project, model SoftHSM v2, "
                "serial " +
                serials[i] + "\n  URI: " + uri + "\n\n";
  }
  EXPECT_EQ(list.out, expected);
  // The label alone matches both; each URI opens its own token.
  EXPECT_NE(runOn({"-listKey", "pkcs11:token=" + tokens::percentEncoded(t.label("softhsm")) + "?module-name=softhsm2"},
                  {registry()})
                .err.find("Error during opening KSP"),
            std::string::npos);
  for (const std::string& uri : uris) {
    const RunResult opened = runOn({"-listKey", uri + "&pin-source=" + t.pinFile("softhsm")}, {registry()});
    EXPECT_EQ(opened.err, "") << uri;
    EXPECT_EQ(opened.out, kNoKeys) << uri;
  }
}

// modulusOfBlob reads the modulus of an RSA public key blob.
std::vector<unsigned char> modulusOfBlob(const unsigned char* blob, std::size_t size) {
  auto le32 = [&](std::size_t at) {
    return static_cast<std::size_t>(blob[at]) | static_cast<std::size_t>(blob[at + 1]) << 8 |
           static_cast<std::size_t>(blob[at + 2]) << 16 | static_cast<std::size_t>(blob[at + 3]) << 24;
  };
  if (size < 24) return {};
  const std::size_t exponent = le32(8), modulus = le32(12);
  if (24 + exponent + modulus > size) return {};
  return std::vector<unsigned char>(blob + 24 + exponent, blob + 24 + exponent + modulus);
}

// modulusOfDer reads the modulus of a SubjectPublicKeyInfo with OpenSSL.
std::vector<unsigned char> modulusOfDer(const testing_support::Bytes& der) {
  const unsigned char* at = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &at, static_cast<long>(der.size()));
  if (key == nullptr) return {};
  BIGNUM* n = nullptr;
  std::vector<unsigned char> out;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1) {
    out.resize(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
  }
  BN_free(n);
  EVP_PKEY_free(key);
  return out;
}

// Two keys that share a label are each listed under a name that opens that
// key; a public key without its private half is listed as the built-in
// store lists one.
TEST_F(TokenUriTest, KeysThatShareALabelAreEachListedByANameThatOpensThem) {
  tokens::Tokens& t = up({"softhsm"});
  for (const char* id : {"01", "02"}) {
    t.tool("softhsm", {"--keypairgen", "--key-type", "rsa:1024", "--label", "Twin", "--id", id});
  }
  const std::string pem = t.directory() + "/lonely.pem", der = t.directory() + "/lonely.der";
  ASSERT_EQ(testing_support::runProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                                         "-out", pem})
                .status,
            0);
  ASSERT_EQ(testing_support::runProgram({"openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER", "-out", der}).status,
            0);
  t.tool("softhsm", {"--write-object", der, "--type", "pubkey", "--label", "Lonely", "--id", "03"});

  const std::string uri = t.uri("softhsm", "pin-source=" + t.pinFile("softhsm"));
  const RunResult r = runOn({"-listKey", uri});
  std::multiset<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(" +", 0) == 0) lines.insert(line);
  }
  EXPECT_EQ(lines, (std::multiset<std::string>{" +pkcs11:object=Twin;id=%01 (RSA)", " +pkcs11:object=Twin;id=%02 (RSA)",
                                               " +Lonely (RSA)"}))
      << r.out;

  // Each name opens its own key: the seam in this process, against the
  // public keys pkcs11-tool reads.
  for (const std::string& e : t.environment()) putenv(strdup(e.c_str()));
  const std::wstring wideUri = base::fromUtf8(uri);
  keystore::NCRYPT_PROV_HANDLE provider = 0;
  ASSERT_EQ(keystore::NCryptOpenStorageProvider(&provider, wideUri.c_str(), 0), 0);
  for (const char* id : {"01", "02", "03"}) {
    const std::string name = std::string(id) == "03" ? "Lonely" : "pkcs11:object=Twin;id=%" + std::string(id);
    const std::wstring wideName = base::fromUtf8(name);
    keystore::NCRYPT_KEY_HANDLE key = 0;
    ASSERT_EQ(keystore::NCryptOpenKey(provider, &key, wideName.c_str(), 0, 0), 0) << name;
    unsigned char blob[1024];
    keystore::DWORD size = 0;
    ASSERT_EQ(keystore::NCryptExportKey(key, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, blob, sizeof blob, &size, 0), 0);
    keystore::NCryptFreeObject(key);
    const std::string read = t.directory() + "/read" + id + ".der";
    t.tool("softhsm", {"--read-object", "--type", "pubkey", "--id", id, "--output-file", read});
    EXPECT_EQ(modulusOfBlob(blob, size), modulusOfDer(testing_support::readFile(read))) << name;
  }
  keystore::NCryptFreeObject(provider);
}

}  // namespace

namespace {

// Ctrl-C at the PIN prompt ends the wait: the terminal echoes again, no PIN
// is tried, and the run ends as a run cut short does.
TEST_F(TokenUriTest, CtrlCAtThePromptEndsTheWaitAndGivesTheEchoBack) {
  tokens::Tokens& t = up({"softhsm"});
  e2e::Invocation interrupted;
  interrupted.args = {"-listKey", "-basicKey", t.uri("softhsm")};
  interrupted.environment = t.environment();
  interrupted.terminal = true;
  interrupted.terminalSignal = SIGINT;
  const RunResult r = run(interrupted);
  EXPECT_EQ(r.exitStatus, 128 + SIGINT);
  EXPECT_TRUE(r.terminalEchoes);
  EXPECT_EQ(r.terminal, "PIN for Varnok SoftHSM: \r\n");
  EXPECT_EQ(r.out.find("TEST - Basic key operations"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("E: Interrupted by SIGINT; the run was cut short.\n"), std::string::npos) << r.err;
}

}  // namespace
