// The whole program run against the real store: every listing and test of a
// run with "-a -r" over the software provider, with the exact lines.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "console.h"
#include "run_options.h"
#include "lines.h"
#include "store_support.h"

namespace {

using store_testing::StoreTest;
using testing_support::Args;
using testing_support::status;

// codePoints counts the characters of UTF-8 text.
std::size_t codePoints(const std::string& text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for them;
  // each other byte starts a character. The two bytes C3 A9 add 1 + 0 and count as one character.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Every test passes against the store, and the run leaves no key behind.
// The ciphertext differs from run to run, so its line is checked apart: 256
// bytes, each shown as one character.
TEST_F(StoreTest, AWholeRunWithEveryTest) {
  // The options are global to the program, so they are put back to their defaults here; otherwise
  // switches parsed by an earlier run in the same test binary could change which lines are
  // printed.
  varnok::runOptions = varnok::RunOptions();
  std::string out, err;
  {
    // The inner block bounds the capture's life: its text has to be copied into out and err before
    // the closing brace destroys it.
    varnok::console::Capture capture;
    Args args({L"-a", L"-r", L"Microsoft Software Key Storage Provider"});
    EXPECT_EQ(varnok::runApplication(args.argc(), args.argv()), 0);
    out = capture.out();
    err = capture.err();
  }
  const std::string encryptedPrefix = "   I: Encrypted data: ";
  const std::string decryptLine = status("NCryptDecrypt()", " OK", 2);
  // The search for the end starts at the prefix and looks for a newline followed by the whole
  // decrypt status line, so a newline character among the ciphertext does not end it early. If the
  // prefix is missing, both searches give npos and the assertions stop the test before substr is
  // called.
  const std::size_t from = out.find(encryptedPrefix);
  const std::size_t to = out.find("\n" + decryptLine, from);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  // 256 bytes is the output of a 2048-bit RSA key (2048 / 8).
  EXPECT_EQ(codePoints(out.substr(from + encryptedPrefix.size(), to - from - encryptedPrefix.size())), 256u);
  // The replaced range stops before the newline at to, which therefore stays and matches the one
  // after the placeholder in the expected text.
  out.replace(from, to - from, encryptedPrefix + "<ciphertext>");

  // The text is compared as a whole, so order, indentation and blank lines count. The empty cipher
  // and hash listings follow from a store that keeps asymmetric keys only, and "No keys were
  // found." holds because the fixture's directory is new.
  const std::string expected =
      "------------------------------\n>>> CNG: VARNOK  <<<\n------------------------------\n\n\n"
      "LIST - Symmetric encryption algorithms:\n No algorithms were found.\n\n"
      "LIST - Hash algorithms:\n No algorithms were found.\n\n"
      "LIST - Assymetric cryptographic algorithms:\n +RSA\n\n"
      "LIST - Secret agreement algorithms:\n +DH\n +ECDH_P256\n +ECDH_P384\n +ECDH_P521\n\n"
      "LIST - Signature algorithms:\n +RSA\n +ECDSA_P256\n +ECDSA_P384\n +ECDSA_P521\n\n\n"
      "LIST - Cryptographic keys:\n No keys were found.\n\n"
      "TEST - Basic key operations:\n" +
      status("NCryptCreatePersistedKey(RSA)", " OK", 1) + status("NCryptSetProperty(Version = 3.51)", " OK", 1) +
      status("NCryptFinalizeKey()", " OK", 1) + status("NCryptGetProperty(Version)", " OK", 1) +
      "  I: Version = v3.51\n" + status("NCryptFreeObject()", " OK", 1) + status("NCryptOpenKey()", " OK", 1) +
      status("NCryptDeleteKey()", " OK", 1) + "DONE\n\n" +
      "TEST - Key import/export:\n" + status("NCryptExportKey(public RSA)", " OK", 1) +
      status("NCryptImportKey(public RSA)", " OK", 1) + "\n" + status("NCryptExportKey(private RSA)", " OK", 1) +
      status("NCryptImportKey(private RSA)", " OK", 1) + "DONE\n\n" +
      "TEST - Encryption & decryption:\n" + status("NCryptEncrypt(\"1234TEST6789\")", " OK", 2) +
      encryptedPrefix + "<ciphertext>\n" + decryptLine + "   I: Decrypted data: 1234TEST6789\nDONE\n\n" +
      "TEST - Secret agreement:\n" + status("NCryptSecretAgreement()", " OK", 2) +
      "  I: Secret agreement value was created.\n\n" + status("NCryptSecretAgreement()", " OK", 2) +
      "  I: Secret agreement value was created.\nDONE\n\n" +
      "TEST - Digital signature:\n" + status("NCryptSignHash(RSA + MD5)", " OK", 2) +
      "   I: Data hash was sucessfully signed by RSA key.\n" + status("NCryptVerifySignature()", " OK", 2) +
      "   I: Hash signature has been verified.\nDONE\n\n" +
      "I: Application is done.\n";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(err, "");
  // The run creates a persisted key of its own, so an empty listing shows that its deletion
  // reached the store.
  EXPECT_EQ(listKeys(), std::vector<std::wstring>{});
}

}  // namespace
