// End-to-end runs of the provider checks and the cryptographic tests against
// the Linux software key store, in a fresh home directory of their own.
#include <cstdint>
#include <string>

#include "e2e_support.h"

namespace {

using e2e::kBanner;
using e2e::VarnokTest;
using testing_support::status;

const char kSoftware[] = "Microsoft Software Key Storage Provider";

const std::string kEncrypted = status("NCryptEncrypt(\"1234TEST6789\")", " OK", 2);
const std::string kDecrypted = status("NCryptDecrypt()", " OK", 2);
const std::string kAgreed = status("NCryptSecretAgreement()", " OK", 2);
const std::string kSigned = status("NCryptSignHash(RSA + MD5)", " OK", 2);
const std::string kVerified = status("NCryptVerifySignature()", " OK", 2);
const char kDone[] = "DONE\n\n";
const char kClosing[] = "I: Application is done.\n";

// codePoints decodes UTF-8 text; false when it is not well formed.
bool codePoints(const std::string& text, std::u32string& decoded) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      decoded.push_back(lead);
      ++i;
    } else if ((lead & 0xE0) == 0xC0 && i + 1 < text.size()) {
      decoded.push_back(static_cast<char32_t>(((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu)));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

TEST_F(VarnokTest, CryptoTestsSucceedWithExtendedResultsAndLeaveNoKey) {
  const e2e::RunResult r = run({"-encdec", "-sign", "-secret", "-r", kSoftware}, "", /*merge=*/true);
  EXPECT_EQ(r.exitStatus, 0);

  // The ciphertext differs from run to run: take its line apart, then compare
  // everything else exactly.
  const std::string dataTag = "   I: Encrypted data: ";
  const std::size_t data = r.merged.find(dataTag);
  ASSERT_NE(data, std::string::npos) << r.merged;
  const std::size_t dataEnd = r.merged.find('\n', data);
  ASSERT_NE(dataEnd, std::string::npos);
  const std::string ciphertext = r.merged.substr(data + dataTag.size(), dataEnd - data - dataTag.size());
  const std::string rest = r.merged.substr(0, data) + r.merged.substr(dataEnd + 1);
  EXPECT_EQ(rest, std::string(kBanner) + "\n" +
                      "TEST - Encryption & decryption:\n" + kEncrypted + kDecrypted +
                      "   I: Decrypted data: 1234TEST6789\n" + kDone +
                      "TEST - Secret agreement:\n" + kAgreed + "  I: Secret agreement value was created.\n" + "\n" +
                      kAgreed + "  I: Secret agreement value was created.\n" + kDone +
                      "TEST - Digital signature:\n" + kSigned + "   I: Data hash was sucessfully signed by RSA key.\n" +
                      kVerified + "   I: Hash signature has been verified.\n" + kDone + kClosing);
  EXPECT_EQ(r.merged.substr(data - kEncrypted.size(), kEncrypted.size()), kEncrypted);

  // One character per ciphertext byte, a whole block of the store's default
  // RSA key (2048 bits), and nothing that could break the line or drive the
  // terminal.
  std::u32string shown;
  ASSERT_TRUE(codePoints(ciphertext, shown));
  EXPECT_EQ(shown.size(), 256u);
  for (const char32_t c : shown) {
    EXPECT_TRUE((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) << static_cast<std::uint32_t>(c);
  }

  EXPECT_TRUE(storedFiles().empty());
}

// Without extended results each test writes its status lines alone; the keys
// are gone after each run, so the same store serves a second run alike.
TEST_F(VarnokTest, CryptoTestsWithoutExtendedResultsRunTwice) {
  const std::string expected = std::string(kBanner) + "\n" + "TEST - Encryption & decryption:\n" + kEncrypted +
                               kDecrypted + kDone + "TEST - Secret agreement:\n" + kAgreed + "\n" + kAgreed + kDone +
                               "TEST - Digital signature:\n" + kSigned + kVerified + kDone + kClosing;
  for (int round = 1; round <= 2; ++round) {
    const e2e::RunResult r = run({"-sign", "-secret", "-encdec", kSoftware});
    EXPECT_EQ(r.exitStatus, 0) << round;
    EXPECT_EQ(r.out, expected) << round;
    EXPECT_EQ(r.err, "") << round;
    EXPECT_TRUE(storedFiles().empty()) << round;
  }
}

TEST_F(VarnokTest, ListProvidersShowsTheStore) {
  const e2e::RunResult r = run({"-listKSP"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  const std::string head = std::string(kBanner) + "\nKSP list:\n KSP #1\n  Name: " + kSoftware + "\n";
  ASSERT_EQ(r.out.substr(0, head.size()), head);
  // The one provider's block: an optional comment line, then the empty line.
  const std::string block = r.out.substr(head.size());
  if (block != "\n") {
    EXPECT_EQ(block.rfind("  Comment: ", 0), 0u) << block;
    EXPECT_EQ(block.find('\n'), block.size() - 2) << block;
    EXPECT_EQ(block.substr(block.size() - 2), "\n\n") << block;
  }
}

TEST_F(VarnokTest, GeneralFunctionsOpenTheSoftwareProvider) {
  // The provider named on the command line plays no part.
  const e2e::RunResult r = run({"-general", "-r", "nosuchprovider"}, "", /*merge=*/true);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.merged, std::string(kBanner) + "\nTEST - General functions:\n" +
                          status("NCryptEnumStorageProviders()", " OK", 1) +
                          status("NCryptFreeBuffer()", " OK", 1) +
                          status("NCryptOpenStorageProvider()", " OK", 1) +
                          status("NCryptFreeObject()", " OK", 1) + kDone);
}

}  // namespace
