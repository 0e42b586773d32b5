// End-to-end runs of the key management items against the Linux store: the
// listings, the basic key operations test and the import/export test, as a
// user sees them, and what the runs leave in the store.
#include <string>

#include "e2e_store_support.h"

namespace {

using e2e::kBanner;
using e2e::VarnokTest;

const char kSoftware[] = "Microsoft Software Key Storage Provider";

// statusLine is a status line at indent 1, as the key management tests write them.
std::string statusLine(const std::string& label, const std::string& result) {
  return testing_support::status(label, result, 1);
}

// The store's algorithms by operation class, in its own order.
const char kAlgorithmListing[] =
    "LIST - Symmetric encryption algorithms:\n No algorithms were found.\n\n"
    "LIST - Hash algorithms:\n No algorithms were found.\n\n"
    "LIST - Assymetric cryptographic algorithms:\n +RSA\n\n"
    "LIST - Secret agreement algorithms:\n +DH\n +ECDH_P256\n +ECDH_P384\n +ECDH_P521\n\n"
    "LIST - Signature algorithms:\n +RSA\n +ECDSA_P256\n +ECDSA_P384\n +ECDSA_P521\n\n";

using e2e::KeyStoreTest;

const std::string kBasicSuccess =
    "TEST - Basic key operations:\n" + statusLine("NCryptCreatePersistedKey(RSA)", " OK") +
    statusLine("NCryptSetProperty(Version = 3.51)", " OK") + statusLine("NCryptFinalizeKey()", " OK") +
    statusLine("NCryptGetProperty(Version)", " OK") + "  I: Version = v3.51\n" +
    statusLine("NCryptFreeObject()", " OK") + statusLine("NCryptOpenKey()", " OK") +
    statusLine("NCryptDeleteKey()", " OK") + "DONE\n\n";

const std::string kImportExportSuccess =
    "TEST - Key import/export:\n" + statusLine("NCryptExportKey(public RSA)", " OK") +
    statusLine("NCryptImportKey(public RSA)", " OK") + "\n" + statusLine("NCryptExportKey(private RSA)", " OK") +
    statusLine("NCryptImportKey(private RSA)", " OK") + "DONE\n\n";

// Everything succeeds against an empty store, and the run leaves it empty.
TEST_F(KeyStoreTest, FullSuccessLeavesNoKey) {
  const e2e::RunResult r = run({"-listAlgs", "-listKey", "-basicKey", "-impexp", "-r", kSoftware});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, std::string(kBanner) + "\n" + kAlgorithmListing + "\n" +
                       "LIST - Cryptographic keys:\n No keys were found.\n\n" + kBasicSuccess +
                       kImportExportSuccess + "I: Application is done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(storedFiles().empty()) << storedFiles().size();
}

// The items run in the table's order whatever the order on the command line,
// and a second run finds the store as the first one left it: empty.
TEST_F(KeyStoreTest, RunsAgainOnTheStoreItLeft) {
  for (int i = 0; i < 2; ++i) {
    const e2e::RunResult r = run({"-IMPEXP", "-basickey", "-listkey", kSoftware});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, std::string(kBanner) + "\nLIST - Cryptographic keys:\n No keys were found.\n\n" +
                         "TEST - Basic key operations:\n" + statusLine("NCryptCreatePersistedKey(RSA)", " OK") +
                         statusLine("NCryptSetProperty(Version = 3.51)", " OK") +
                         statusLine("NCryptFinalizeKey()", " OK") + statusLine("NCryptGetProperty(Version)", " OK") +
                         statusLine("NCryptFreeObject()", " OK") + statusLine("NCryptOpenKey()", " OK") +
                         statusLine("NCryptDeleteKey()", " OK") + "DONE\n\n" + kImportExportSuccess +
                         "I: Application is done.\n")
        << "run " << i;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(storedFiles().empty());
  }
}

// A key that another program left in the store shows in the key listing, and
// the tests neither touch it nor leave anything beside it.
TEST_F(KeyStoreTest, KeyLeftInTheStoreIsListed) {
  ASSERT_EQ(storeKey(L"ECDH_P256", L"Left over"), 0);
  ASSERT_EQ(storedFiles().size(), 1u);
  const e2e::RunResult r = run({"-listKey", "-basicKey", "-impexp", "-r", kSoftware});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, std::string(kBanner) + "\nLIST - Cryptographic keys:\n +Left over (ECDH_P256)\n\n" +
                       kBasicSuccess + kImportExportSuccess + "I: Application is done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(storedFiles().size(), 1u);
}

// A "TEST_RSA" already in the store makes every creation under that name fail;
// the key that was there is neither opened nor deleted.
TEST_F(KeyStoreTest, StoredTestKeyIsLeftAlone) {
  ASSERT_EQ(storeKey(L"RSA", L"TEST_RSA"), 0);
  const e2e::RunResult r = run({"-basicKey", "-impexp", "-listKey", "-r", kSoftware});
  EXPECT_EQ(r.exitStatus, 0);
  const std::string exists = statusLine("NCryptCreatePersistedKey(RSA)", " ALREADY_EXISTS");
  EXPECT_EQ(r.out, std::string(kBanner) + "\nLIST - Cryptographic keys:\n +TEST_RSA (RSA)\n\n" +
                       "TEST - Basic key operations:\n" + exists + "DONE\n\n" + "TEST - Key import/export:\n" +
                       exists + "\n" + exists + "DONE\n\n" + "I: Application is done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(storedFiles().size(), 1u);
}

}  // namespace
