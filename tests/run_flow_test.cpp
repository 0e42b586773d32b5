// The whole provider run against the scripted provider: every item that "-a"
// selects, in the order of the item table, each in its frame.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "run_options.h"
#include "test_support.h"

namespace {

using testing_support::FakeSeamTest;
using testing_support::Args;
using testing_support::kBanner;
using testing_support::status;

// Builds the answer to one enumeration call; an empty list of names stands for a successful call
// that found nothing.
fake::Reply algorithmList(std::vector<std::wstring> names) {
  fake::Reply reply;
  for (std::wstring& name : names) reply.algorithms.push_back({name, 0, 0});
  return reply;
}

// The provider does all key management and refuses every key that the crypto
// tests create, so each of those writes only its creation's status line (and,
// with extended results, the secret agreement's key messages).
TEST_F(FakeSeamTest, AllRunsTheSevenItemsInTheirOrderAndFrames) {
  // Replies are used up in the order of the calls, so these five must follow the listing's order:
  // symmetric, hash, asymmetric, secret agreement, signature. The empty fourth one brings out the
  // "No algorithms were found." line.
  ks().script("NCryptEnumAlgorithms", algorithmList({L"AES"}));
  ks().script("NCryptEnumAlgorithms", algorithmList({L"SHA256", L"MD5"}));
  ks().script("NCryptEnumAlgorithms", algorithmList({L"RSA"}));
  ks().script("NCryptEnumAlgorithms", algorithmList({}));
  ks().script("NCryptEnumAlgorithms", algorithmList({L"RSA", L"ECDSA_P256"}));
  fake::Reply key;
  key.keyName = L"OLD_KEY";
  key.keyAlgorithm = L"RSA";
  ks().script("NCryptEnumKeys", key);
  fake::Reply version;
  // The bytes are little-endian: 0x33 is 51 and 0x03 is 3, which the basic test shows as v3.51.
  version.output = {0x33, 0x00, 0x03, 0x00};
  ks().script("NCryptGetProperty", version);
  // The basic test and the two halves of the import/export test create keys.
  for (int i = 0; i < 3; ++i) ks().script("NCryptCreatePersistedKey", fake::Reply());
  fake::Reply refused;
  refused.status = NTE_NOT_SUPPORTED;
  // The default answers once the three scripted successes are used up, so the fourth creation, the
  // encryption test's, is the first one refused.
  ks().setDefault("NCryptCreatePersistedKey", refused);

  Args args({L"-a", L"Microsoft Software Key Storage Provider"});
  // Refused keys do not fail the run: the result is 0 although four creations are turned down.
  EXPECT_EQ(varnok::runApplication(args.argc(), args.argv()), 0);

  const std::string algorithmsListing =
      "LIST - Symmetric encryption algorithms:\n +AES\n\n"
      "LIST - Hash algorithms:\n +SHA256\n +MD5\n\n"
      "LIST - Assymetric cryptographic algorithms:\n +RSA\n\n"
      "LIST - Secret agreement algorithms:\n No algorithms were found.\n\n"
      "LIST - Signature algorithms:\n +RSA\n +ECDSA_P256\n\n";
  // The import/export item shows no line for the two keys it creates, so its frame starts with the
  // export; those creations are checked through the recorded calls below.
  const std::string expected =
      std::string(kBanner) + "\n" +  //
      algorithmsListing + "\n" +     //
      "LIST - Cryptographic keys:\n +OLD_KEY (RSA)\n" + "\n" +
      "TEST - Basic key operations:\n" + status("NCryptCreatePersistedKey(RSA)", " OK", 1) +
      status("NCryptSetProperty(Version = 3.51)", " OK", 1) + status("NCryptFinalizeKey()", " OK", 1) +
      status("NCryptGetProperty(Version)", " OK", 1) + "  I: Version = v3.51\n" +
      status("NCryptFreeObject()", " OK", 1) + status("NCryptOpenKey()", " OK", 1) +
      status("NCryptDeleteKey()", " OK", 1) + "DONE\n\n" +
      "TEST - Key import/export:\n" + status("NCryptExportKey(public RSA)", " OK", 1) +
      status("NCryptImportKey(public RSA)", " OK", 1) + "\n" + status("NCryptExportKey(private RSA)", " OK", 1) +
      status("NCryptImportKey(private RSA)", " OK", 1) + "DONE\n\n" +
      "TEST - Encryption & decryption:\n" + status("NCryptCreatePersistedKey(RSA)", " NOT_SUPPORTED", 1) +
      "DONE\n\n" +
      "TEST - Secret agreement:\n" + status("NCryptCreatePersistedKey(DH)", " NOT_SUPPORTED", 1) + "\n" +
      status("NCryptCreatePersistedKey(ECDH_P256)", " NOT_SUPPORTED", 1) + "DONE\n\n" +
      "TEST - Digital signature:\n" + status("NCryptCreatePersistedKey(RSA)", " NOT_SUPPORTED", 1) +
      "DONE\n\n" +
      "I: Application is done.\n";
  EXPECT_EQ(out(), expected);
  // Only the secret agreement item writes to standard error, one line for each of its two refused
  // keys; the run goes on to ECDH_P256 after DH has failed.
  EXPECT_EQ(err(), " E: Cannot create Diffie-Hellman key.\n E: Cannot create ECDH_P256 key.\n");

  std::vector<std::wstring> created;
  for (const fake::Call& call : ks().callsOf("NCryptCreatePersistedKey")) created.push_back(*call.text);
  // Seven creations in item order: one for the basic test and two for import/export, which
  // succeed, then encryption's RSA, the two secret agreement keys and the signature's RSA, all
  // refused.
  EXPECT_EQ(created, (std::vector<std::wstring>{L"RSA", L"RSA", L"RSA", L"RSA", L"DH", L"ECDH_P256", L"RSA"}));
  // The provider is opened once and serves all seven items.
  EXPECT_EQ(ks().callsOf("NCryptOpenStorageProvider").size(), 1u);
  // The run's last call to the provider must be a release, so no item may touch it afterwards.
  EXPECT_EQ(ks().functions().back(), "NCryptFreeObject");
  expectEverythingReleased();
}

}  // namespace
