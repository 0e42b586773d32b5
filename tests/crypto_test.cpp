// KSPCrypto's three tests against the fake seam: the lines they write, the
// calls they make with their exact arguments, and what follows each refusal.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "ksp_crypto.h"
#include "run_options.h"
#include "test_support.h"

namespace {

using testing_support::FakeSeamTest;
using testing_support::line;
using testing_support::status;

// These names serve both as the keys under which replies are scripted and as the entries expected
// from ks().functions(), so each must match the recorded spelling exactly.
const std::string kCreate = "NCryptCreatePersistedKey";
const std::string kFinalize = "NCryptFinalizeKey";
const std::string kEncrypt = "NCryptEncrypt";
const std::string kDecrypt = "NCryptDecrypt";
const std::string kSign = "NCryptSignHash";
const std::string kVerify = "NCryptVerifySignature";
const std::string kAgree = "NCryptSecretAgreement";
const std::string kDelete = "NCryptDeleteKey";
const std::string kRelease = "NCryptFreeObject";

// An arbitrary value that is only compared: key creation must receive it unchanged, and no release
// call may carry it.
constexpr keystore::NCRYPT_PROV_HANDLE kProvider = 0x77;

using Bytes = std::vector<unsigned char>;
using Calls = std::vector<std::string>;
using Scripts = std::vector<std::pair<std::string, fake::Reply>>;

// Takes the characters without a terminating zero, so bytes("1234TEST6789") has 12 elements, the
// input length the encryption is expected to pass.
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Sets the status alone. A case that also needs a reported length with its refusal adds
// resultLength to the returned reply.
fake::Reply statusReply(keystore::SECURITY_STATUS code) {
  fake::Reply reply;
  reply.status = code;
  return reply;
}

// The reported length is separate from the bytes so that a case can make the two disagree, for
// example 8 bytes written with 3 reported, or 512 written with 4096 reported. With no length
// given, resultLength stays empty, and the tests then expect the caller to see the size of output.
fake::Reply outputReply(Bytes output, std::optional<keystore::DWORD> length = std::nullopt) {
  fake::Reply reply;
  reply.output = std::move(output);
  reply.resultLength = length;
  return reply;
}

// Gives a creation or an agreement a known handle, so that a test can follow it through the later
// calls up to its release.
fake::Reply handleReply(std::uintptr_t handle) {
  fake::Reply reply;
  reply.handle = handle;
  return reply;
}

// shown is the result text of a status line for a code without a name of its
// own: the number, and with the results flag the tests' own system text for
// it in parentheses (testing_support::TestSystemTexts).
std::string shown(keystore::SECURITY_STATUS code, const std::string& number, bool results) {
  // The number brings its own leading space, as the result texts such as " OK" do. With results
  // set, shown(NTE_FAIL, " 0x80090020", true) becomes " 0x80090020 (text)", where text is the
  // system text; without results, or with an empty system text, the number stands alone.
  const std::string text = testing_support::systemText(code);
  return results && !text.empty() ? number + " (" + text + ")" : number;
}

// Both results settings of one case: what goes to standard output and to
// standard error without and with the results flag.
struct Expected {
  // There is no field for standard error without the results flag, because runCases requires it to
  // be empty in that setting.
  std::string outPlain, outResults, errResults;
};

// One scripted situation. Replies for the same function answer its successive calls in the order
// listed, and the order between different functions does not matter. The calls are the complete
// expected sequence, so an extra call fails the case just as a missing one does, and outcome is
// the value the tested method returns.
struct Case {
  const char* name;
  Scripts scripts;
  Expected expected;
  Calls calls;
  bool outcome;
};

// Shared base of the tests below: it supplies default replies for the calls that return data, a
// check of how the RSA key is made, and the loop that runs a table of cases in both results
// settings.
class CryptoTest : public FakeSeamTest {
 protected:
  // expectTestRsaKeyMade: the RSA key "TEST_RSA" was created from kProvider
  // with legacy key spec 0 and flags 0, and finalized as key with flags 0.
  void expectTestRsaKeyMade(std::uintptr_t key) {
    // Indexing needs at least one recorded creation and one finalization. The callers therefore
    // assert the whole call sequence before they come here; on an empty list the index would be
    // undefined behaviour.
    const fake::Call create = ks().callsOf(kCreate)[0];
    EXPECT_EQ(create.handle, kProvider);
    EXPECT_EQ(*create.text, L"RSA");
    EXPECT_EQ(*create.text2, L"TEST_RSA");
    EXPECT_EQ(create.legacyKeySpec, 0u);
    EXPECT_EQ(create.flags, 0u);
    const fake::Call finalize = ks().callsOf(kFinalize)[0];
    EXPECT_EQ(finalize.handle, key);
    EXPECT_EQ(finalize.flags, 0u);
  }

  // runCases runs each case without and with the results flag, each time on
  // a fresh fake and console.
  template <typename Operation>
  void runCases(const std::vector<Case>& cases, Operation operation) {
    // Each pass goes through the same order: reset the fake, set the defaults, add the case's
    // replies, then run. The case's replies come on top of the defaults, so an encryption scripted
    // to fail does fail although a default ciphertext is set.
    for (const Case& c : cases) {
      for (const bool results : {false, true}) {
        ks().reset();
        setDefaults();
        for (const auto& [function, reply] : c.scripts) ks().script(function, reply);
        varnok::runOptions.results = results;
        // A capture per pass keeps the text of one pass out of the comparison of the next. It has
        // to exist before the operation runs, since only what is written during its lifetime
        // reaches it.
        varnok::console::Capture one;
        varnok::KSPCrypto tester(kProvider);
        // operation is a pointer to a member function, which lets one loop serve all three tests
        // of KSPCrypto.
        const bool outcome = (tester.*operation)();
        const std::string where = std::string(c.name) + (results ? " with results" : " without results");
        EXPECT_EQ(one.out(), results ? c.expected.outResults : c.expected.outPlain) << where;
        EXPECT_EQ(one.err(), results ? c.expected.errResults : "") << where;
        EXPECT_EQ(ks().functions(), c.calls) << where;
        EXPECT_EQ(outcome, c.outcome) << where;
        // This runs while tester still exists, so the handles must have been released by the
        // tested method itself and not by a destructor at the end of the pass.
        expectEverythingReleased();
      }
    }
  }

  // setDefaults makes the cryptographic calls give data when a case does not
  // script them otherwise.
  void setDefaults() {
    // Encryption, decryption and signing are the calls whose output the tested code goes on to
    // use. Creation, finalization, verification and deletion have no entry here, because the
    // success cases work with the fake's own answer to them.
    ks().setDefault(kEncrypt, outputReply(kCiphertext));
    ks().setDefault(kDecrypt, outputReply(bytes("1234TEST6789")));
    ks().setDefault(kSign, outputReply(kSignature));
  }

  // Printable text, so that it appears unchanged in the "Encrypted data" line as well as in the
  // bytes handed to the decryption.
  const Bytes kCiphertext = bytes("CIPHERTEXT");
  // Its 256 bytes fill only half of the 512-byte signature buffer, so a test can tell the reported
  // length from the buffer size. The nonzero fill sets it apart from a buffer that was never
  // written.
  const Bytes kSignature = Bytes(256, 0x5A);
};

// ---------------------------------------------------------------------------
// Encryption and decryption.

const std::string kEncryptLabel = "NCryptEncrypt(\"1234TEST6789\")";
// The key is deleted first and its handle released last. Cases that fail in decryption or deletion
// still expect this full sequence.
const Calls kEncDecCalls = {kCreate, kFinalize, kEncrypt, kDecrypt, kDelete, kRelease};
// Used when the encryption fails or gives no bytes: there is nothing to decrypt, yet the finalized
// key must still be deleted and released so that it does not stay behind in the store.
const Calls kEncDecWithoutDecryption = {kCreate, kFinalize, kEncrypt, kDelete, kRelease};

// Full success and each refusal, from the failure handling of the test.
TEST_F(CryptoTest, EncryptDecryptSuccessAndRefusals) {
  const std::string encrypted = status(kEncryptLabel, " OK", 2);
  const std::string decrypted = status("NCryptDecrypt()", " OK", 2);
  const std::string encryptedData = "   I: Encrypted data: CIPHERTEXT\n";
  const std::string decryptedData = "   I: Decrypted data: 1234TEST6789\n";
  // A refusal that also reports a length. The status has to decide: the 256 reported bytes must
  // not be taken for ciphertext and decrypted.
  fake::Reply tooSmall = statusReply(NTE_BUFFER_TOO_SMALL);
  tooSmall.resultLength = 256;

  // The outcome follows the round trip alone. A refused deletion adds a status line but still
  // returns true, while an encryption that reports OK with no bytes returns false. A refused
  // creation leaves no handle, so no release is expected after it. A refused finalization is the
  // one failure here that writes nothing.
  const std::vector<Case> cases = {
      {"full success", {},
       {encrypted + decrypted, encrypted + encryptedData + decrypted + decryptedData, ""}, kEncDecCalls, true},
      {"creation refused with a named code", {{kCreate, statusReply(NTE_NOT_SUPPORTED)}},
       {status("NCryptCreatePersistedKey(RSA)", " NOT_SUPPORTED", 1),
        status("NCryptCreatePersistedKey(RSA)", " NOT_SUPPORTED", 1), ""},
       {kCreate}, false},
      {"creation refused with a number", {{kCreate, statusReply(NTE_FAIL)}},
       {status("NCryptCreatePersistedKey(RSA)", shown(NTE_FAIL, " 0x80090020", false), 1),
        status("NCryptCreatePersistedKey(RSA)", shown(NTE_FAIL, " 0x80090020", true), 1), ""},
       {kCreate}, false},
      // A key that was never finalized is released, not deleted.
      {"finalization refused", {{kFinalize, statusReply(NTE_FAIL)}}, {"", "", ""}, {kCreate, kFinalize, kRelease},
       false},
      {"encryption refused", {{kEncrypt, statusReply(NTE_BAD_KEY_STATE)}},
       {status(kEncryptLabel, shown(NTE_BAD_KEY_STATE, " 0x8009000b", false), 2),
        status(kEncryptLabel, shown(NTE_BAD_KEY_STATE, " 0x8009000b", true), 2), ""},
       kEncDecWithoutDecryption, false},
      {"encryption refused with a length", {{kEncrypt, tooSmall}},
       {status(kEncryptLabel, shown(NTE_BUFFER_TOO_SMALL, " 0x80090028", false), 2),
        status(kEncryptLabel, shown(NTE_BUFFER_TOO_SMALL, " 0x80090028", true), 2), ""},
       kEncDecWithoutDecryption, false},
      {"encryption without bytes", {{kEncrypt, outputReply({})}}, {encrypted, encrypted, ""},
       kEncDecWithoutDecryption, false},
      {"decryption refused", {{kDecrypt, statusReply(NTE_BAD_DATA)}},
       {encrypted + status("NCryptDecrypt()", shown(NTE_BAD_DATA, " 0x80090005", false), 2),
        encrypted + encryptedData + status("NCryptDecrypt()", shown(NTE_BAD_DATA, " 0x80090005", true), 2), ""},
       kEncDecCalls, false},
      {"deletion refused", {{kDelete, statusReply(NTE_FAIL)}},
       {encrypted + decrypted + status("NCryptDeleteKey()", shown(NTE_FAIL, " 0x80090020", false), 1),
        encrypted + encryptedData + decrypted + decryptedData +
            status("NCryptDeleteKey()", shown(NTE_FAIL, " 0x80090020", true), 1),
        ""},
       kEncDecCalls, true},
      {"deletion refused with a named code", {{kDelete, statusReply(NTE_INVALID_HANDLE)}},
       {encrypted + decrypted + status("NCryptDeleteKey()", " INVALID_HANDLE", 1),
        encrypted + encryptedData + decrypted + decryptedData + status("NCryptDeleteKey()", " INVALID_HANDLE", 1),
        ""},
       kEncDecCalls, true},
  };
  runCases(cases, &varnok::KSPCrypto::testEncryptDecrypt);
}

TEST_F(CryptoTest, EncryptDecryptArguments) {
  // runCases is not used here, so the default replies have to be set by hand; the encryption needs
  // bytes to return or the decryption would never be called.
  setDefaults();
  ks().script(kCreate, handleReply(0x5001));
  varnok::KSPCrypto tester(kProvider);
  ASSERT_TRUE(tester.testEncryptDecrypt());
  // Asserted before anything is indexed: once the sequence matches, each callsOf(...)[0] below is
  // known to exist.
  ASSERT_EQ(ks().functions(), kEncDecCalls);

  expectTestRsaKeyMade(0x5001u);

  // The text without its terminating zero, OAEP with MD5 and a 16-byte zero
  // label, into the 512-byte buffer.
  const fake::Call encrypt = ks().callsOf(kEncrypt)[0];
  EXPECT_EQ(encrypt.handle, 0x5001u);
  // The 12 characters of the text; 13 would mean that the terminating zero was encrypted too.
  EXPECT_EQ(encrypt.inputLength, 12u);
  EXPECT_EQ(encrypt.input, bytes("1234TEST6789"));
  EXPECT_FALSE(encrypt.paddingNull);
  EXPECT_EQ(*encrypt.paddingAlgorithm, L"MD5");
  EXPECT_EQ(encrypt.paddingLabelLength, 16u);
  EXPECT_EQ(encrypt.paddingLabel, Bytes(16, 0));
  EXPECT_FALSE(encrypt.outputNull);
  // The size offered is the room in the buffer, not the expected ciphertext length, which comes
  // back through the result pointer.
  EXPECT_EQ(encrypt.outputSize, 512u);
  EXPECT_FALSE(encrypt.resultPointerNull);
  EXPECT_EQ(encrypt.flags, static_cast<keystore::DWORD>(NCRYPT_PAD_OAEP_FLAG));

  // The ciphertext that the encryption wrote, from its own buffer, with the
  // same padding record, into the plaintext buffer of 256 bytes.
  const fake::Call decrypt = ks().callsOf(kDecrypt)[0];
  EXPECT_EQ(decrypt.handle, 0x5001u);
  EXPECT_EQ(decrypt.input, kCiphertext);
  EXPECT_EQ(decrypt.inputLength, kCiphertext.size());
  EXPECT_EQ(decrypt.inputPointer, encrypt.outputPointer);
  EXPECT_EQ(decrypt.paddingPointer, encrypt.paddingPointer);
  EXPECT_EQ(*decrypt.paddingAlgorithm, L"MD5");
  EXPECT_EQ(decrypt.paddingLabel, Bytes(16, 0));
  // The decryption writes into the buffer the encryption read from. Text left there by the
  // encryption could therefore pass for a decrypted result, which is why its clearing has a test
  // of its own. The size passed is the buffer's 256 bytes, not the 12 bytes of the text.
  EXPECT_EQ(decrypt.outputPointer, encrypt.inputPointer);
  EXPECT_EQ(decrypt.outputSize, 256u);
  EXPECT_FALSE(decrypt.resultPointerNull);
  EXPECT_EQ(decrypt.flags, static_cast<keystore::DWORD>(NCRYPT_PAD_OAEP_FLAG));

  const fake::Call deletion = ks().callsOf(kDelete)[0];
  EXPECT_EQ(deletion.handle, 0x5001u);
  EXPECT_EQ(deletion.flags, 0u);
  EXPECT_EQ(ks().callsOf(kRelease)[0].handle, 0x5001u);
  expectEverythingReleased();
}

// The encrypted-data line shows exactly the result-length bytes, never more
// than the 512-byte buffer holds; the decryption is handed the same bytes.
TEST_F(CryptoTest, CiphertextLengthIsBoundedByItsBuffer) {
  // output is what the fake writes, reported is the length it claims, and used is the number of
  // bytes the tested code may take from the buffer.
  struct LengthCase {
    Bytes output;
    keystore::DWORD reported;
    std::size_t used;
  };
  // In the first row 8 bytes are written but 3 reported, so only "ABC" may be shown and decrypted.
  // 512 fits exactly, 513 is the first length that has to be cut, and 0xFFFFFFFF is the largest
  // value the type holds, which a signed 32-bit comparison would read as -1 and let through.
  const LengthCase cases[] = {
      {bytes("ABCDEFGH"), 3, 3},
      {Bytes(512, 'x'), 512, 512},
      {Bytes(512, 'x'), 513, 512},
      {Bytes(512, 'x'), 0xFFFFFFFFu, 512},
  };
  for (const LengthCase& c : cases) {
    ks().reset();
    setDefaults();
    ks().script(kEncrypt, outputReply(c.output, c.reported));
    // The encrypted-data line is written only with the results flag, and it is one of the two
    // places where the length shows.
    varnok::runOptions.results = true;
    varnok::console::Capture one;
    varnok::KSPCrypto tester(kProvider);
    EXPECT_TRUE(tester.testEncryptDecrypt()) << c.reported;
    // used must not exceed the size of output, or the end iterator would lie outside the vector; a
    // new row has to keep to that.
    const Bytes used(c.output.begin(), c.output.begin() + static_cast<std::ptrdiff_t>(c.used));
    EXPECT_EQ(one.out(), status(kEncryptLabel, " OK", 2) + "   I: Encrypted data: " +
                             std::string(used.begin(), used.end()) + "\n" + status("NCryptDecrypt()", " OK", 2) +
                             "   I: Decrypted data: 1234TEST6789\n")
        << c.reported;
    const fake::Call decrypt = ks().callsOf(kDecrypt)[0];
    // The length is checked apart from the bytes, so a failure tells whether the bound or the
    // content was wrong.
    EXPECT_EQ(decrypt.inputLength, c.used) << c.reported;
    EXPECT_EQ(decrypt.input, used) << c.reported;
  }
}

// Each byte is the character of the same value; control characters are
// written as '.', so the line stays one line and cannot drive the terminal.
// Bytes from 0xA0 up are their Latin-1 characters, encoded as UTF-8.
TEST_F(CryptoTest, EncryptedDataLineRendering) {
  setDefaults();
  // The values sit on both sides of each limit: 0x1F and 0x20, 0x7E and 0x7F, 0x9F and 0xA0. The
  // first five bytes give five dots, then come a space, "A" and "~", then four dots for 0x7F to
  // 0x9F, and 0xA0, 0xE9 and 0xFF become two UTF-8 bytes each. The leading zero byte is a dot and
  // does not end the line, unlike in the decrypted text.
  const Bytes cipher = {0x00, 0x0A, 0x0D, 0x1B, 0x1F, 0x20, 'A', 0x7E, 0x7F, 0x80, 0x9B, 0x9F, 0xA0, 0xE9, 0xFF};
  ks().script(kEncrypt, outputReply(cipher));
  varnok::runOptions.results = true;
  varnok::KSPCrypto tester(kProvider);
  tester.testEncryptDecrypt();
  EXPECT_EQ(out(), status(kEncryptLabel, " OK", 2) + "   I: Encrypted data: ..... A~....\xC2\xA0\xC3\xA9\xC3\xBF\n" +
                       status("NCryptDecrypt()", " OK", 2) + "   I: Decrypted data: 1234TEST6789\n");
}

// The plaintext buffer is cleared after the encryption, so the decrypted-data
// line shows only what the decryption wrote: up to its first zero byte and
// never beyond the 256-byte buffer.
TEST_F(CryptoTest, DecryptedDataLineShowsOnlyTheDecryption) {
  struct DecryptCase {
    Bytes output;
    std::string shownText;
  };
  // With "AB", a buffer that was not cleared would show "AB34TEST6789". The 256-byte row leaves no
  // room for a terminating zero, so only the buffer's size can end the text. An empty decryption
  // still counts as success and shows an empty text, whereas an empty encryption fails. The last
  // row shows that control and Latin-1 bytes are rendered as in the encrypted-data line.
  const DecryptCase cases[] = {
      {bytes("AB"), "AB"},
      {{'1', '2', 0, '3', '4'}, "12"},
      {{}, ""},
      {Bytes(256, 'z'), std::string(256, 'z')},
      {{'a', 0x1B, '[', '2', 'J', 0xE9}, "a.[2J\xC3\xA9"},
  };
  for (const DecryptCase& c : cases) {
    ks().reset();
    setDefaults();
    ks().script(kDecrypt, outputReply(c.output));
    varnok::runOptions.results = true;
    varnok::console::Capture one;
    varnok::KSPCrypto tester(kProvider);
    EXPECT_TRUE(tester.testEncryptDecrypt()) << c.shownText;
    EXPECT_EQ(one.out(), status(kEncryptLabel, " OK", 2) + "   I: Encrypted data: CIPHERTEXT\n" +
                             status("NCryptDecrypt()", " OK", 2) + "   I: Decrypted data: " + c.shownText + "\n");
  }
}

// ---------------------------------------------------------------------------
// Digital signature.

const Calls kSignCalls = {kCreate, kFinalize, kSign, kVerify, kDelete, kRelease};
// Sixteen bytes, the length of an MD5 digest, to match the algorithm named in the padding record.
const Bytes kHash = {0x02, 0x03, 0x05, 0x06, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST_F(CryptoTest, SignatureSuccessAndRefusals) {
  const std::string signedLine = status("NCryptSignHash(RSA + MD5)", " OK", 2);
  const std::string verifiedLine = status("NCryptVerifySignature()", " OK", 2);
  const std::string signedInfo = line("I: Data hash was sucessfully signed by RSA key.", 3);
  const std::string verifiedInfo = line("I: Hash signature has been verified.", 3);

  // The verification alone decides the outcome: with the signing refused and the verification
  // accepted the method returns true, and with the verification refused it returns false. Once the
  // key is finalized, the calls are the same in each case, because a refused signing does not stop
  // the test as a refused encryption does. What a refusal removes is the information line that
  // follows its status line.
  const std::vector<Case> cases = {
      {"full success", {}, {signedLine + verifiedLine, signedLine + signedInfo + verifiedLine + verifiedInfo, ""},
       kSignCalls, true},
      {"creation refused", {{kCreate, statusReply(NTE_EXISTS)}},
       {status("NCryptCreatePersistedKey(RSA)", " ALREADY_EXISTS", 1),
        status("NCryptCreatePersistedKey(RSA)", " ALREADY_EXISTS", 1), ""},
       {kCreate}, false},
      {"creation refused with a number", {{kCreate, statusReply(NTE_BAD_ALGID)}},
       {status("NCryptCreatePersistedKey(RSA)", shown(NTE_BAD_ALGID, " 0x80090008", false), 1),
        status("NCryptCreatePersistedKey(RSA)", shown(NTE_BAD_ALGID, " 0x80090008", true), 1), ""},
       {kCreate}, false},
      {"finalization refused", {{kFinalize, statusReply(NTE_NOT_SUPPORTED)}}, {"", "", ""},
       {kCreate, kFinalize, kRelease}, false},
      // The verification runs all the same, and here the provider accepts it.
      {"signing refused", {{kSign, statusReply(NTE_FAIL)}},
       {status("NCryptSignHash(RSA + MD5)", shown(NTE_FAIL, " 0x80090020", false), 2) + verifiedLine,
        status("NCryptSignHash(RSA + MD5)", shown(NTE_FAIL, " 0x80090020", true), 2) + verifiedLine + verifiedInfo,
        ""},
       kSignCalls, true},
      {"verification refused", {{kVerify, statusReply(NTE_BAD_SIGNATURE)}},
       {signedLine + status("NCryptVerifySignature()", " BAD_SIGNATURE", 2),
        signedLine + signedInfo + status("NCryptVerifySignature()", " BAD_SIGNATURE", 2), ""},
       kSignCalls, false},
      {"verification refused with a number", {{kVerify, statusReply(NTE_BAD_KEY_STATE)}},
       {signedLine + status("NCryptVerifySignature()", shown(NTE_BAD_KEY_STATE, " 0x8009000b", false), 2),
        signedLine + signedInfo +
            status("NCryptVerifySignature()", shown(NTE_BAD_KEY_STATE, " 0x8009000b", true), 2),
        ""},
       kSignCalls, false},
      {"both refused", {{kSign, statusReply(NTE_NOT_SUPPORTED)}, {kVerify, statusReply(NTE_NOT_SUPPORTED)}},
       {status("NCryptSignHash(RSA + MD5)", " NOT_SUPPORTED", 2) +
            status("NCryptVerifySignature()", " NOT_SUPPORTED", 2),
        status("NCryptSignHash(RSA + MD5)", " NOT_SUPPORTED", 2) +
            status("NCryptVerifySignature()", " NOT_SUPPORTED", 2),
        ""},
       kSignCalls, false},
      {"deletion refused", {{kDelete, statusReply(NTE_FAIL)}},
       {signedLine + verifiedLine + status("NCryptDeleteKey()", shown(NTE_FAIL, " 0x80090020", false), 1),
        signedLine + signedInfo + verifiedLine + verifiedInfo +
            status("NCryptDeleteKey()", shown(NTE_FAIL, " 0x80090020", true), 1),
        ""},
       kSignCalls, true},
  };
  runCases(cases, &varnok::KSPCrypto::testSignature);
}

TEST_F(CryptoTest, SignatureArguments) {
  setDefaults();
  // A handle different from the one in the encryption test; each later call on the key must carry
  // it.
  ks().script(kCreate, handleReply(0x6001));
  varnok::KSPCrypto tester(kProvider);
  ASSERT_TRUE(tester.testSignature());
  ASSERT_EQ(ks().functions(), kSignCalls);

  expectTestRsaKeyMade(0x6001u);

  const fake::Call sign = ks().callsOf(kSign)[0];
  EXPECT_EQ(sign.handle, 0x6001u);
  EXPECT_FALSE(sign.paddingNull);
  EXPECT_EQ(*sign.paddingAlgorithm, L"MD5");
  EXPECT_EQ(sign.input, kHash);
  EXPECT_EQ(sign.inputLength, 16u);
  EXPECT_FALSE(sign.outputNull);
  EXPECT_EQ(sign.outputSize, 512u);
  EXPECT_FALSE(sign.resultPointerNull);
  EXPECT_EQ(sign.flags, static_cast<keystore::DWORD>(NCRYPT_PAD_PKCS1_FLAG));

  // The same padding record and hash; the signature the signing wrote, from
  // its own buffer, with the length it reported.
  const fake::Call verify = ks().callsOf(kVerify)[0];
  EXPECT_EQ(verify.handle, 0x6001u);
  // Both calls must point to one padding record: a signature made for one hash algorithm does not
  // verify under another.
  EXPECT_EQ(verify.paddingPointer, sign.paddingPointer);
  EXPECT_EQ(*verify.paddingAlgorithm, L"MD5");
  EXPECT_EQ(verify.inputPointer, sign.inputPointer);
  EXPECT_EQ(verify.input, kHash);
  EXPECT_EQ(verify.inputLength, 16u);
  EXPECT_EQ(verify.signaturePointer, sign.outputPointer);
  EXPECT_EQ(verify.signature, kSignature);
  // The length is the 256 bytes the signing reported, not the 512 bytes the buffer could hold.
  EXPECT_EQ(verify.signatureLength, kSignature.size());
  EXPECT_EQ(verify.flags, static_cast<keystore::DWORD>(NCRYPT_PAD_PKCS1_FLAG));

  EXPECT_EQ(ks().callsOf(kDelete)[0].handle, 0x6001u);
  EXPECT_EQ(ks().callsOf(kDelete)[0].flags, 0u);
  EXPECT_EQ(ks().callsOf(kRelease)[0].handle, 0x6001u);
  expectEverythingReleased();
}

// After a refused signing the verification gets the buffer and the length as
// the signing left them, the length bounded by the 512-byte buffer.
TEST_F(CryptoTest, VerificationAfterARefusedSigning) {
  // reported is the length a refused signing leaves behind, or none if it does not touch the
  // length; handed is what the verification must then receive.
  struct RefusedCase {
    std::optional<keystore::DWORD> reported;
    keystore::DWORD handed;
  };
  // With no length reported the verification gets 0, which shows that the length starts at zero.
  // 100 and 512 pass unchanged, while 513 and 0xFFFFFFFF are cut to 512, so the verification is
  // never told of more bytes than the buffer has.
  const RefusedCase cases[] = {{std::nullopt, 0}, {100, 100}, {512, 512}, {513, 512}, {0xFFFFFFFFu, 512}};
  for (const RefusedCase& c : cases) {
    ks().reset();
    fake::Reply refused = statusReply(NTE_BUFFER_TOO_SMALL);
    refused.resultLength = c.reported;
    ks().script(kSign, refused);
    varnok::KSPCrypto tester(kProvider);
    tester.testSignature();
    const fake::Call verify = ks().callsOf(kVerify)[0];
    EXPECT_EQ(verify.signatureLength, c.handed) << c.handed;
    // The refused signing writes no bytes, so the part handed on must be all zeros; anything else
    // would mean that the buffer was not cleared before use.
    EXPECT_EQ(verify.signature, Bytes(c.handed, 0)) << c.handed;
  }
}

// A signature longer than the buffer is bounded for the verification too.
TEST_F(CryptoTest, SignatureLengthIsBoundedByItsBuffer) {
  // Here the signing succeeds, so the bound has to hold on this path as well as after a refusal.
  // All 512 bytes of the buffer are filled, and 4096 is claimed.
  ks().script(kSign, outputReply(Bytes(512, 0x33), 4096));
  varnok::KSPCrypto tester(kProvider);
  tester.testSignature();
  const fake::Call verify = ks().callsOf(kVerify)[0];
  EXPECT_EQ(verify.signatureLength, 512u);
  EXPECT_EQ(verify.signature, Bytes(512, 0x33));
}

// ---------------------------------------------------------------------------
// Secret agreement.

const Calls kHalfCalls = {kCreate, kFinalize, kAgree, kRelease, kDelete, kRelease};

// Builds the expected sequence of a whole run from one sequence per half, so that a case can pair
// a failing half with a complete one in either order.
Calls join(std::vector<Calls> parts) {
  Calls all;
  for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST_F(CryptoTest, SecretAgreementSuccessAndRefusals) {
  const std::string agreed = status("NCryptSecretAgreement()", " OK", 2);
  const std::string created = line("I: Secret agreement value was created.", 2);
  const std::string refusedAgreement = status("NCryptSecretAgreement()", " NOT_SUPPORTED", 2);
  const std::string cannotAgree = "  E: Cannot create a secret agreement value.\n";
  const std::string cannotDh = " E: Cannot create Diffie-Hellman key.\n";
  const std::string cannotEcdh = " E: Cannot create ECDH_P256 key.\n";
  // A plain successful reply used as a placeholder: scripted ahead of a refusal for the same
  // function, it lets the DH half pass so that the refusal meets the ECDH_P256 half.
  const fake::Reply ok;
  const Calls refusedCreation = {kCreate};
  const Calls refusedFinalization = {kCreate, kFinalize, kRelease};
  // A refused agreement gives no secret, so only the key is released, and that after its deletion.
  // A complete half has one more release, for the secret, between agreement and deletion.
  const Calls refusedAgreementCalls = {kCreate, kFinalize, kAgree, kDelete, kRelease};

  // Builds the status line of a code that is shown as a number, so that a case can state its line
  // for both results settings without repeating the system text.
  const auto numbered = [](const char* label, keystore::SECURITY_STATUS code, const char* number, int indent,
                           bool results) { return status(label, shown(code, number, results), indent); };

  // The halves are independent: one agreement is enough for true, and only the cases where neither
  // half agrees return false. The empty line between the halves appears even when the first one
  // fails early. The "E:" lines are expected on standard error, and only with the results flag.
  const std::vector<Case> cases = {
      {"full success", {}, {agreed + "\n" + agreed, agreed + created + "\n" + agreed + created, ""},
       join({kHalfCalls, kHalfCalls}), true},
      {"DH creation refused", {{kCreate, statusReply(NTE_NOT_SUPPORTED)}},
       {status("NCryptCreatePersistedKey(DH)", " NOT_SUPPORTED", 1) + "\n" + agreed,
        status("NCryptCreatePersistedKey(DH)", " NOT_SUPPORTED", 1) + "\n" + agreed + created, cannotDh},
       join({refusedCreation, kHalfCalls}), true},
      {"DH finalization refused", {{kFinalize, statusReply(NTE_FAIL)}},
       {numbered("NCryptFinalizeKey(DH)", NTE_FAIL, " 0x80090020", 1, false) + "\n" + agreed,
        numbered("NCryptFinalizeKey(DH)", NTE_FAIL, " 0x80090020", 1, true) + "\n" + agreed + created, cannotDh},
       join({refusedFinalization, kHalfCalls}), true},
      {"ECDH_P256 creation refused", {{kCreate, ok}, {kCreate, statusReply(NTE_FAIL)}},
       {agreed + "\n" + numbered("NCryptCreatePersistedKey(ECDH_P256)", NTE_FAIL, " 0x80090020", 1, false),
        agreed + created + "\n" + numbered("NCryptCreatePersistedKey(ECDH_P256)", NTE_FAIL, " 0x80090020", 1, true),
        cannotEcdh},
       join({kHalfCalls, refusedCreation}), true},
      {"ECDH_P256 finalization refused", {{kFinalize, ok}, {kFinalize, statusReply(NTE_INVALID_PARAMETER)}},
       {agreed + "\n" + status("NCryptFinalizeKey(ECDH_P256)", " INVALID_PARAMETER", 1),
        agreed + created + "\n" + status("NCryptFinalizeKey(ECDH_P256)", " INVALID_PARAMETER", 1), cannotEcdh},
       join({kHalfCalls, refusedFinalization}), true},
      {"DH agreement refused", {{kAgree, statusReply(NTE_NOT_SUPPORTED)}},
       {refusedAgreement + "\n" + agreed, refusedAgreement + "\n" + agreed + created, cannotAgree},
       join({refusedAgreementCalls, kHalfCalls}), true},
      {"both agreements refused", {{kAgree, statusReply(NTE_NOT_SUPPORTED)}, {kAgree, statusReply(NTE_BAD_ALGID)}},
       {refusedAgreement + "\n" + numbered("NCryptSecretAgreement()", NTE_BAD_ALGID, " 0x80090008", 2, false),
        refusedAgreement + "\n" + numbered("NCryptSecretAgreement()", NTE_BAD_ALGID, " 0x80090008", 2, true),
        cannotAgree + cannotAgree},
       join({refusedAgreementCalls, refusedAgreementCalls}), false},
      {"both keys refused", {{kCreate, statusReply(NTE_NOT_SUPPORTED)}, {kCreate, statusReply(NTE_NOT_SUPPORTED)}},
       {status("NCryptCreatePersistedKey(DH)", " NOT_SUPPORTED", 1) + "\n" +
            status("NCryptCreatePersistedKey(ECDH_P256)", " NOT_SUPPORTED", 1),
        status("NCryptCreatePersistedKey(DH)", " NOT_SUPPORTED", 1) + "\n" +
            status("NCryptCreatePersistedKey(ECDH_P256)", " NOT_SUPPORTED", 1),
        cannotDh + cannotEcdh},
       {kCreate, kCreate}, false},
      {"deletions refused", {{kDelete, statusReply(NTE_FAIL)}, {kDelete, statusReply(NTE_BAD_KEYSET)}},
       {agreed + numbered("NCryptDeleteKey(DH)", NTE_FAIL, " 0x80090020", 1, false) + "\n" + agreed +
            numbered("NCryptDeleteKey(ECDH_P256)", NTE_BAD_KEYSET, " 0x80090016", 1, false),
        agreed + created + numbered("NCryptDeleteKey(DH)", NTE_FAIL, " 0x80090020", 1, true) + "\n" + agreed +
            created + numbered("NCryptDeleteKey(ECDH_P256)", NTE_BAD_KEYSET, " 0x80090016", 1, true),
        ""},
       join({kHalfCalls, kHalfCalls}), true},
      // A first key that stays stored holds the name the second half needs.
      {"DH key left stored", {{kDelete, statusReply(NTE_FAIL)}, {kCreate, ok}, {kCreate, statusReply(NTE_EXISTS)}},
       {agreed + numbered("NCryptDeleteKey(DH)", NTE_FAIL, " 0x80090020", 1, false) + "\n" +
            status("NCryptCreatePersistedKey(ECDH_P256)", " ALREADY_EXISTS", 1),
        agreed + created + numbered("NCryptDeleteKey(DH)", NTE_FAIL, " 0x80090020", 1, true) + "\n" +
            status("NCryptCreatePersistedKey(ECDH_P256)", " ALREADY_EXISTS", 1),
        cannotEcdh},
       join({kHalfCalls, refusedCreation}), true},
  };
  runCases(cases, &varnok::KSPCrypto::testSecretAgreement);
}

TEST_F(CryptoTest, SecretAgreementArguments) {
  // Four different handles, 0x6x for keys and 0x7x for secrets, so that a mix-up between the
  // halves or between a key and its secret shows in the checks below.
  ks().script(kCreate, handleReply(0x61));
  ks().script(kCreate, handleReply(0x62));
  ks().script(kAgree, handleReply(0x71));
  ks().script(kAgree, handleReply(0x72));
  varnok::KSPCrypto tester(kProvider);
  ASSERT_TRUE(tester.testSecretAgreement());
  ASSERT_EQ(ks().functions(), join({kHalfCalls, kHalfCalls}));

  const auto creates = ks().callsOf(kCreate);
  const wchar_t* const algorithms[] = {L"DH", L"ECDH_P256"};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(creates[i].handle, kProvider);
    EXPECT_EQ(*creates[i].text, algorithms[i]);
    // Both halves store their key under the same name, so the first key has to be deleted before
    // the second can be created; the case "DH key left stored" covers what happens otherwise.
    EXPECT_EQ(*creates[i].text2, L"TEST_ECDH");
    EXPECT_EQ(creates[i].legacyKeySpec, 0u);
    EXPECT_EQ(creates[i].flags, 0u);
  }
  const std::uintptr_t keys[] = {0x61, 0x62};
  const auto finalizes = ks().callsOf(kFinalize);
  const auto agreements = ks().callsOf(kAgree);
  const auto deletions = ks().callsOf(kDelete);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(finalizes[i].handle, keys[i]);
    EXPECT_EQ(finalizes[i].flags, 0u);
    // The key agrees with itself: private and public key are one handle.
    EXPECT_EQ(agreements[i].handle, keys[i]);
    EXPECT_EQ(agreements[i].handle2, keys[i]);
    EXPECT_EQ(agreements[i].flags, 0u);
    EXPECT_EQ(deletions[i].handle, keys[i]);
    EXPECT_EQ(deletions[i].flags, 0u);
  }
  // Each secret is released, then each key after its deletion.
  std::vector<std::uintptr_t> released;
  for (const fake::Call& call : ks().callsOf(kRelease)) released.push_back(call.handle);
  // Comparing the whole list checks order and number at once: secret 0x71 and key 0x61 are gone
  // before the second half releases 0x72 and 0x62. A second release of the same handle would fail
  // it as well.
  EXPECT_EQ(released, (std::vector<std::uintptr_t>{0x71, 0x61, 0x72, 0x62}));
  expectEverythingReleased();
}

// The tester only borrows the provider handle: no test releases it.
TEST_F(CryptoTest, ProviderHandleIsNeverReleased) {
  setDefaults();
  varnok::KSPCrypto tester(kProvider);
  // The three tests share one tester, so a provider handle released by one of them would already
  // be invalid for the next. Their return values do not matter here.
  tester.testEncryptDecrypt();
  tester.testSignature();
  tester.testSecretAgreement();
  for (const fake::Call& call : ks().callsOf(kRelease)) EXPECT_NE(call.handle, kProvider);
  // Each creation must still name the provider: one for the encryption, two for the agreement and
  // one for the signature.
  for (const fake::Call& call : ks().callsOf(kCreate)) EXPECT_EQ(call.handle, kProvider);
}

// In a run, each test stands between its heading and the DONE line; a
// provider that refuses to finalize leaves nothing between the two.
TEST_F(CryptoTest, RunFlowFramesEachTest) {
  // between holds what is expected inside each frame, in the order in which the program runs the
  // tests.
  struct RunCase {
    const char* name;
    Scripts scripts;
    std::string between[3];  // encryption, secret agreement, signature
  };
  const std::string agreed = status("NCryptSecretAgreement()", " OK", 2);
  // The second case needs four refusals, because the run finalizes four keys: one for the
  // encryption, two for the secret agreement and one for the signature. Only the agreement reports
  // a refused finalization, so the other two frames stay empty.
  const RunCase cases[] = {
      {"full success",
       {},
       {status(kEncryptLabel, " OK", 2) + status("NCryptDecrypt()", " OK", 2), agreed + "\n" + agreed,
        status("NCryptSignHash(RSA + MD5)", " OK", 2) + status("NCryptVerifySignature()", " OK", 2)}},
      {"finalization refused",
       {{kFinalize, statusReply(NTE_FAIL)}, {kFinalize, statusReply(NTE_FAIL)}, {kFinalize, statusReply(NTE_FAIL)},
        {kFinalize, statusReply(NTE_FAIL)}},
       {"",
        status("NCryptFinalizeKey(DH)", " 0x80090020", 1) + "\n" +
            status("NCryptFinalizeKey(ECDH_P256)", " 0x80090020", 1),
        ""}},
  };
  for (const RunCase& c : cases) {
    ks().reset();
    setDefaults();
    for (const auto& [function, reply] : c.scripts) ks().script(function, reply);
    // The options are global and a run sets them from its arguments, so each case starts from a
    // fresh set. Without "-r" the codes appear as bare numbers.
    varnok::runOptions = varnok::RunOptions();
    varnok::console::Capture one;
    // The options are given in the reverse of the expected order, which shows that the program's
    // order does not depend on the command line.
    std::wstring words[] = {L"Varnok", L"-sign", L"-secret", L"-encdec", L"KSP"};
    // The pointers refer to the strings in words, which must outlive the call. The count of 5
    // passed below leaves out the closing null pointer.
    wchar_t* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), words[4].data(), nullptr};
    // The exit status is 0 in both cases: refused finalizations make the tests fail but not the
    // run.
    EXPECT_EQ(varnok::runApplication(5, argv), 0) << c.name;
    EXPECT_EQ(one.out(), "------------------------------\n>>> CNG: VARNOK  <<<\n------------------------------\n\n\n"
                         "TEST - Encryption & decryption:\n" + c.between[0] + "DONE\n\n" +
                         "TEST - Secret agreement:\n" + c.between[1] + "DONE\n\n" +
                         "TEST - Digital signature:\n" + c.between[2] + "DONE\n\n" +
                         "I: Application is done.\n")
        << c.name;
    // The agreement's error lines need the results flag, so even the refused run must leave
    // standard error empty.
    EXPECT_EQ(one.err(), "") << c.name;
    expectEverythingReleased();
  }
}

}  // namespace
