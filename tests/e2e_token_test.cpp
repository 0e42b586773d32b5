// End-to-end runs of Varnok against real PKCS#11 tokens: SoftHSM2 and the
// TPM token over swtpm, brought up in the test's directory. Every run gets
// the tokens' environment and a registry of the test's own, so it sees
// exactly the modules the test names.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "interop_support.h"
#include "token_support.h"

namespace {

using e2e::kBanner;
using e2e::RunResult;
using testing_support::line;
using testing_support::status;

const char kSoftware[] = "Microsoft Software Key Storage Provider";
const char kSoftwareComment[] = "Software key store of Varnok on OpenSSL 3";
const char kClosing[] = "I: Application is done.\n";

class TokenRunTest : public e2e::VarnokTest {
 protected:
  void up(const std::vector<std::string>& which) {
    tokens_ = std::make_unique<tokens::Tokens>(home() + "/tokens", which);
  }
  tokens::Tokens& tokens() { return *tokens_; }

  // runOn runs Varnok with the tokens' environment and the entries given.
  RunResult runOn(const std::vector<std::string>& args, const std::vector<std::string>& environment = {},
                  const std::string& input = "", bool merge = false) {
    e2e::Invocation invocation;
    invocation.args = args;
    invocation.input = input;
    invocation.merge = merge;
    invocation.environment = environment;
    for (const std::string& e : tokens_->environment()) invocation.environment.push_back(e);
    return run(invocation);
  }

  // expectNoPin checks every output of a run for the tokens' PINs and any
  // other secret given.
  void expectNoPin(const RunResult& r, const std::string& other = "") {
    std::vector<std::string> secrets;
    for (const char* token : {"softhsm", "tpm"}) {
      const std::string pin = tokens_->pin(token);
      if (!pin.empty()) secrets.push_back(pin);
    }
    if (!other.empty()) secrets.push_back(other);
    for (const std::string& secret : secrets) {
      for (const std::string* output : {&r.out, &r.err, &r.merged, &r.terminal}) {
        EXPECT_EQ(output->find(secret), std::string::npos) << *output;
      }
    }
  }

 private:
  std::unique_ptr<tokens::Tokens> tokens_;
};

// withoutCiphertext takes the ciphertext's line apart from a run's output:
// it differs from run to run.
std::string withoutCiphertext(const std::string& out) {
  const std::string tag = "   I: Encrypted data: ";
  const std::size_t from = out.find(tag);
  const std::size_t to = out.find("\n" + status("NCryptDecrypt()", " OK", 2), from);
  if (from == std::string::npos || to == std::string::npos) return out;
  std::string copy = out;
  copy.replace(from, to - from, tag + "<ciphertext>");
  return copy;
}

// What a provider says in a run of "-a -r", by part: the algorithm listing
// and the key listing, then each test.
struct WholeRun {
  std::string algorithms;
  std::string importExport;
  std::string agreement;
};

// Under -r the fixed test's OAEP (MD5, with a label), which no token does
// itself, says on each call's line that the host padded it.
const char kHostPadded[] =
    "  I: OAEP padded and checked on the host around the token's raw RSA (CKM_RSA_X_509), which the token does not "
    "do itself: no verdict of the token's padding\n";

std::string wholeRun(const WholeRun& parts) {
  return std::string(kBanner) + "\n" + parts.algorithms + "\n" + "LIST - Cryptographic keys:\n No keys were found.\n\n" +
         "TEST - Basic key operations:\n" + status("NCryptCreatePersistedKey(RSA)", " OK", 1) +
         status("NCryptSetProperty(Version = 3.51)", " OK", 1) + status("NCryptFinalizeKey()", " OK", 1) +
         status("NCryptGetProperty(Version)", " OK", 1) + "  I: Version = v3.51\n" +
         status("NCryptFreeObject()", " OK", 1) + status("NCryptOpenKey()", " OK", 1) +
         status("NCryptDeleteKey()", " OK", 1) + "DONE\n\n" + "TEST - Key import/export:\n" + parts.importExport +
         "DONE\n\n" + "TEST - Encryption & decryption:\n" + status("NCryptEncrypt(\"1234TEST6789\")", " OK", 2) +
         kHostPadded + "   I: Encrypted data: <ciphertext>\n" + status("NCryptDecrypt()", " OK", 2) + kHostPadded +
         "   I: Decrypted data: 1234TEST6789\nDONE\n\n" + "TEST - Secret agreement:\n" + parts.agreement +
         "DONE\n\n" + "TEST - Digital signature:\n" + status("NCryptSignHash(RSA + MD5)", " OK", 2) +
         "   I: Data hash was sucessfully signed by RSA key.\n" + status("NCryptVerifySignature()", " OK", 2) +
         "   I: Hash signature has been verified.\nDONE\n\n" + kClosing;
}

const char kNoCiphers[] =
    "LIST - Symmetric encryption algorithms:\n No algorithms were found.\n\n"
    "LIST - Hash algorithms:\n No algorithms were found.\n\n";

std::string agreed() {
  return status("NCryptSecretAgreement()", " OK", 2) + "  I: Secret agreement value was created.\n";
}

// SoftHSM2 does everything the tests ask, so its lines are the built-in
// store's, word for word.
const WholeRun kSoftHsmRun{
    std::string(kNoCiphers) + "LIST - Assymetric cryptographic algorithms:\n +RSA\n\n" +
        "LIST - Secret agreement algorithms:\n +DH\n +ECDH_P256\n +ECDH_P384\n +ECDH_P521\n\n" +
        "LIST - Signature algorithms:\n +RSA\n +ECDSA_P256\n +ECDSA_P384\n +ECDSA_P521\n\n",
    status("NCryptExportKey(public RSA)", " OK", 1) + status("NCryptImportKey(public RSA)", " OK", 1) + "\n" +
        status("NCryptExportKey(private RSA)", " OK", 1) + status("NCryptImportKey(private RSA)", " OK", 1),
    agreed() + "\n" + agreed(),
};

// The TPM token has no DH and no ECDH, and never lets a private key out. Its
// module says why it refuses an extractable key, while the key of the
// import test is generated (a call without a line of its own): under "-r"
// that shows after the next line, marked as the module's, and never on
// standard error.
const WholeRun kTpmRun{
    std::string(kNoCiphers) + "LIST - Assymetric cryptographic algorithms:\n +RSA\n\n" +
        "LIST - Secret agreement algorithms:\n No algorithms were found.\n\n" +
        "LIST - Signature algorithms:\n +RSA\n +ECDSA_P256\n +ECDSA_P384\n +ECDSA_P521\n\n",
    status("NCryptExportKey(public RSA)", " OK", 1) +
        "  I: Module libtpm2_pkcs11.so wrote during C_GenerateKeyPair: ERROR: Cannot mark object both extractable "
        "AND sensitive\n"
        "  I: Module libtpm2_pkcs11.so wrote during C_GenerateKeyPair: ERROR: Failed checking private attrs\n" +
        status("NCryptImportKey(public RSA)", " OK", 1) + "\n" + status("NCryptExportKey(private RSA)", " NOT_SUPPORTED", 1),
    status("NCryptCreatePersistedKey(DH)", " NOT_SUPPORTED", 1) + "\n" +
        status("NCryptCreatePersistedKey(ECDH_P256)", " NOT_SUPPORTED", 1),
};

TEST_F(TokenRunTest, SoftHsmRunsEveryTestByUriLikeTheBuiltInStoreAndKeepsNothing) {
  up({"softhsm"});
  const RunResult r = runOn({"-a", "-r", tokens().uri("softhsm", "pin-source=" + tokens().pinFile("softhsm"))});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(withoutCiphertext(r.out), wholeRun(kSoftHsmRun));
  EXPECT_EQ(r.err, "");
  expectNoPin(r);
  EXPECT_EQ(tokens().objects("softhsm"), std::vector<std::string>{});
}

TEST_F(TokenRunTest, TpmRunsEveryTestWithItsHonestRefusalsAndKeepsNothing) {
  up({"tpm"});
  // The file: form of the PIN source.
  const RunResult r = runOn({"-a", "-r", tokens().uri("tpm", "pin-source=file://" + tokens().pinFile("tpm"))});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(withoutCiphertext(r.out), wholeRun(kTpmRun));
  EXPECT_EQ(r.err, " E: Cannot create Diffie-Hellman key.\n E: Cannot create ECDH_P256 key.\n");
  expectNoPin(r);
  EXPECT_EQ(tokens().objects("tpm"), std::vector<std::string>{});
}

// The listing shows the store, then each initialized token of the registry;
// a token is then chosen at the prompt by its number and opened by its name.
TEST_F(TokenRunTest, SoftHsmIsListedAndChosenAtThePrompt) {
  up({"softhsm"});
  const std::string registry = tokens().registryEnvironment({{"softhsm2", tokens().modulePath("softhsm")}});
  const std::vector<std::string> serials = tokens().serials("softhsm");
  ASSERT_EQ(serials.size(), 1u);
  const RunResult list = runOn({"-listKSP"}, {registry});
  EXPECT_EQ(list.exitStatus, 0);
  EXPECT_EQ(list.out, std::string(kBanner) + "\nKSP list:\n KSP #1\n  Name: " + kSoftware + "\n  Comment: " +
                          kSoftwareComment + "\n\n KSP #2\n  Name: Varnok SoftHSM\n" +
                          "  Comment: PKCS#11 token of module softhsm2, manufacturer SoftHSM project, model SoftHSM v2, "
                          "serial " + serials[0] + "\n\n");
  EXPECT_EQ(list.err, "");

  const RunResult chosen = runOn({"-listAlgs"}, {registry}, "2\n");
  EXPECT_EQ(chosen.exitStatus, 0);
  EXPECT_EQ(chosen.out, std::string(kBanner) + "KSP choice:\n [1] " + kSoftware + "\n [2] Varnok SoftHSM\n" +
                            "Please enter KSP number: \n" + kSoftHsmRun.algorithms + "\n" + kClosing);
  EXPECT_EQ(chosen.err, "");
}

// Two tokens of one label: each name is made unique by the serial, and a URI
// that names only the label matches both, so it opens neither.
TEST_F(TokenRunTest, TokensOfOneLabelGetTheirSerialsAndAUriForBothOpensNone) {
  up({"softhsm=2"});
  const std::string registry = tokens().registryEnvironment({{"softhsm2", tokens().modulePath("softhsm")}});
  const std::vector<std::string> serials = tokens().serials("softhsm");
  ASSERT_EQ(serials.size(), 2u);
  const RunResult list = runOn({"-listKSP"}, {registry});
  std::string expected = std::string(kBanner) + "\nKSP list:\n KSP #1\n  Name: " + kSoftware + "\n  Comment: " +
                         kSoftwareComment + "\n\n";
  for (std::size_t i = 0; i < 2; ++i) {
    expected += " KSP #" + std::to_string(i + 2) + "\n  Name: Varnok SoftHSM (serial " + serials[i] + ")\n" +
                "  Comment: PKCS#11 token of module softhsm2, manufacturer SoftHSM project, model SoftHSM v2, "
                "serial " + serials[i] + "\n\n";
  }
  EXPECT_EQ(list.out, expected);

  // Opened by name, a token has no PIN at hand: its listing cannot show its
  // private keys, and says so.
  const std::string noPin = std::string(kBanner) + "\nLIST - Cryptographic keys:\n No PIN was presented.\n" +
                            status("NCryptEnumKeys()", " 0x8010006f", 1) + "\n" + kClosing;
  const std::string second = "Varnok SoftHSM (serial " + serials[1] + ")";
  const RunResult byName = runOn({"-listKey", second}, {registry});
  EXPECT_EQ(byName.out, noPin);

  const std::string both = tokens().uri("softhsm");
  const RunResult ambiguous = runOn({"-listKey", both}, {registry}, "", /*merge=*/true);
  EXPECT_EQ(ambiguous.merged, std::string(kBanner) + "Error during opening KSP '" + both + "'.\n" + kClosing);
  const std::string one = "pkcs11:token=Varnok%20SoftHSM;serial=" + serials[0] + "?module-name=softhsm2";
  const RunResult picked = runOn({"-listKey", one}, {registry});
  EXPECT_EQ(picked.out, noPin);
}

// lockoutCounter reads how many failed authorizations the TPM counts.
int lockoutCounter(const tokens::Tokens& t) {
  std::vector<std::string> environment = t.environment();
  environment.push_back("TPM2TOOLS_TCTI=tabrmd:bus_type=session");
  environment.push_back("HOME=" + t.directory());
  const testing_support::Ran ran = testing_support::runProgram({"tpm2_getcap", "properties-variable"}, environment);
  const std::string tag = "TPM2_PT_LOCKOUT_COUNTER: ";
  const std::size_t at = ran.output.find(tag);
  if (ran.status != 0 || at == std::string::npos) return -1;
  return static_cast<int>(std::stoul(ran.output.substr(at + tag.size()), nullptr, 16));
}

std::string openFailure(const std::string& shown) {
  return std::string(kBanner) + "Error during opening KSP '" + shown + "'.\n" + kClosing;
}

// Names a provider cannot be opened by: each gets the open-failure line,
// none hangs, and no PIN shows, not even one the name carries.
TEST_F(TokenRunTest, BadNamesGetTheOpenFailureLine) {
  up({"softhsm"});
  tokens::Tokens& t = tokens();
  const std::string dir = t.directory();
  const std::string module = tokens::percentEncoded(t.modulePath("softhsm"), true);
  ASSERT_EQ(mkfifo((dir + "/fifo.pin").c_str(), 0600), 0);
  testing_support::writeFile(dir + "/empty.pin", {});
  const std::string pin = t.pin("softhsm");
  struct Case {
    std::string what;
    std::string name;
    std::vector<std::string> environment;
    std::string shown;  // as the failure line shows it, when not the name
  };
  const std::vector<Case> cases = {
      // The PIN's source: missing, no regular file (a directory, a FIFO that
      // would block a reader), empty, or the "|command" form.
      {"missing PIN file", t.uri("softhsm", "pin-source=" + dir + "/missing.pin"), {}, ""},
      {"PIN file that is a directory", t.uri("softhsm", "pin-source=" + dir), {}, ""},
      {"PIN file that is a FIFO", t.uri("softhsm", "pin-source=" + dir + "/fifo.pin"), {}, ""},
      {"empty PIN file", t.uri("softhsm", "pin-source=file://" + dir + "/empty.pin"), {}, ""},
      {"PIN from a command", t.uri("softhsm", "pin-source=%7Ccat%20" + t.pinFile("softhsm")), {}, ""},
      // What the URI picks: no token, an object, an attribute p11-kit does
      // not know, broken syntax; the right PIN in it stays hidden.
      {"URI matching no token", "pkcs11:token=None?module-path=" + module + "&pin-value=" + pin, {},
       "pkcs11:token=None?module-path=" + module + "&pin-value=***"},
      {"URI naming an object", "pkcs11:token=Varnok%20SoftHSM;object=TEST_RSA?module-path=" + module, {}, ""},
      {"URI with an unknown attribute", "pkcs11:tokn=Varnok%20SoftHSM?module-path=" + module, {}, ""},
      {"URI with a broken escape", "pkcs11:token=Varnok%2?module-path=" + module, {}, ""},
      // The module: a file that is none, no file, one whose initialization
      // fails (SoftHSM2 without its configuration).
      {"module path that is no PKCS#11 module", "pkcs11:?module-path=" + dir + "/env", {}, ""},
      {"module path to nothing", "pkcs11:?module-path=" + dir + "/none.so", {}, ""},
      {"module whose initialization fails", t.uri("softhsm"), {"SOFTHSM2_CONF=" + dir + "/missing.conf"}, ""},
      // A name of no token of the registry (which here has none).
      {"name of no token", "Varnok SoftHSM", {}, ""},
  };
  // A file its reader may not read (root may read any, so only a test run by
  // another user can try one).
  std::vector<Case> all = cases;
  if (geteuid() != 0) {
    testing_support::writeFile(dir + "/locked.pin", {'1', '2', '3', '4'});
    chmod((dir + "/locked.pin").c_str(), 0);
    all.push_back({"PIN file that may not be read", t.uri("softhsm", "pin-source=" + dir + "/locked.pin"), {}, ""});
  }
  for (const Case& c : all) {
    const RunResult r = runOn({"-listKey", c.name}, c.environment, "", /*merge=*/true);
    EXPECT_EQ(r.exitStatus, 0) << c.what;
    EXPECT_EQ(r.merged, openFailure(c.shown.empty() ? c.name : c.shown)) << c.what;
    expectNoPin(r);
  }
  // A URI is a provider name like any other: 260 characters are too many.
  const std::string tooLong = t.uri("softhsm", "x=" + std::string(260, 'y'));
  const RunResult r = runOn({"-listKey", tooLong}, {}, "", /*merge=*/true);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.merged, std::string(kBanner) + "E: Bad params.\n");
}

// A wrong PIN is tried once in a run, whatever else asks for a login, and
// shows nowhere; every call that needs the login gets the token's answer.
TEST_F(TokenRunTest, AWrongPinIsTriedOnceAndShowsNowhere) {
  up({"tpm"});
  ASSERT_EQ(lockoutCounter(tokens()), 0);
  const std::string wrong = "wrong" + tokens().pin("tpm");
  const std::string json = home() + "/run.json";
  const std::string xml = home() + "/run.xml";
  const RunResult r = runOn({"-listKey", "-basicKey", "-impexp", "-sign", tokens().uri("tpm", "pin-value=" + wrong),
                             "--report=" + json, "--report=" + xml});
  const std::string refused = " 0x8010006b";  // SCARD_W_WRONG_CHV
  EXPECT_EQ(r.out, std::string(kBanner) + "\nLIST - Cryptographic keys:\n The PIN presented is wrong.\n" +
                       status("NCryptEnumKeys()", refused, 1) +
                       "\nTEST - Basic key operations:\n" + status("NCryptCreatePersistedKey(RSA)", refused, 1) +
                       "DONE\n\nTEST - Key import/export:\n" + status("NCryptCreatePersistedKey(RSA)", refused, 1) +
                       "\n" + status("NCryptCreatePersistedKey(RSA)", refused, 1) +
                       "DONE\n\nTEST - Digital signature:\n" + status("NCryptCreatePersistedKey(RSA)", refused, 1) +
                       "DONE\n\n" + kClosing);
  EXPECT_EQ(r.err, "");
  expectNoPin(r, wrong);
  // The reports name the provider as the console would: without its PIN.
  for (const std::string& report : {json, xml}) {
    const testing_support::Bytes bytes = testing_support::readFile(report);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("pin-value=***"), std::string::npos) << text;
    EXPECT_EQ(text.find(wrong), std::string::npos) << text;
  }
  EXPECT_EQ(lockoutCounter(tokens()), 1);
}

// Without a PIN source the PIN is asked for on the controlling terminal,
// without echo, and never on standard input; without a terminal nothing is
// asked, and the token's answer shows.
TEST_F(TokenRunTest, ThePinIsAskedOnTheTerminalOnly) {
  up({"softhsm"});
  const std::vector<std::string> args = {"-basicKey", tokens().uri("softhsm")};
  e2e::Invocation typed;
  typed.args = args;
  typed.environment = tokens().environment();
  typed.terminal = true;
  typed.terminalInput = tokens().pin("softhsm") + "\n";
  const RunResult asked = run(typed);
  EXPECT_EQ(asked.terminal, "PIN for Varnok SoftHSM: \r\n");
  EXPECT_EQ(asked.out, std::string(kBanner) + "\nTEST - Basic key operations:\n" +
                           status("NCryptCreatePersistedKey(RSA)", " OK", 1) +
                           status("NCryptSetProperty(Version = 3.51)", " OK", 1) +
                           status("NCryptFinalizeKey()", " OK", 1) + status("NCryptGetProperty(Version)", " OK", 1) +
                           status("NCryptFreeObject()", " OK", 1) + status("NCryptOpenKey()", " OK", 1) +
                           status("NCryptDeleteKey()", " OK", 1) + "DONE\n\n" + kClosing);
  EXPECT_EQ(asked.err, "");
  expectNoPin(asked);

  // The PIN on standard input is not read as one.
  const RunResult unasked = runOn(args, {}, tokens().pin("softhsm") + "\n");
  EXPECT_EQ(unasked.out, std::string(kBanner) + "\nTEST - Basic key operations:\n" +
                             status("NCryptCreatePersistedKey(RSA)", " OK", 1) +
                             status("NCryptSetProperty(Version = 3.51)", " OK", 1) +
                             status("NCryptFinalizeKey()", " 0x8010006f", 1) +  // SCARD_W_CARD_NOT_AUTHENTICATED
                             status("NCryptGetProperty(Version)", " OK", 1) + status("NCryptFreeObject()", " OK", 1) +
                             status("NCryptOpenKey()", " 0x80090016", 1) + "DONE\n\n" + kClosing);
  EXPECT_EQ(unasked.err, "");
  EXPECT_EQ(tokens().objects("softhsm"), std::vector<std::string>{});
}

// A module that fails to initialize is left out; the listing goes on with
// the next one.
TEST_F(TokenRunTest, AModuleThatFailsIsLeftOutOfTheListing) {
  up({"softhsm", "tpm"});
  tokens::Tokens& t = tokens();
  const std::string registry =
      t.registryEnvironment({{"a-softhsm2", t.modulePath("softhsm")}, {"tpm2", t.modulePath("tpm")}});
  const RunResult list = runOn({"-listKSP"}, {registry, "SOFTHSM2_CONF=" + t.directory() + "/missing.conf"});
  EXPECT_EQ(list.exitStatus, 0);
  EXPECT_EQ(list.out, std::string(kBanner) + "\nKSP list:\n KSP #1\n  Name: " + kSoftware + "\n  Comment: " +
                          kSoftwareComment + "\n\n KSP #2\n  Name: Varnok TPM\n" +
                          "  Comment: PKCS#11 token of module tpm2, manufacturer IBM, model SW   TPM, "
                          "serial 0000000000000000\n\n");
  EXPECT_EQ(list.err, "");
}

}  // namespace
