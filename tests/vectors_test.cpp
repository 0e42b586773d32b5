// The conformance vectors against the fake seam: what each family asks of
// the provider, argument for argument; the verdict on what a provider that
// lies answers; groups a provider cannot run; named keys for a provider that
// refuses unnamed ones; the item's lines; and files that cannot be read.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <malloc.h>
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "runner.h"
#include "stop_request.h"
#include "test_support.h"
#include "utf8.h"
#include "vector_file.h"
#include "locate.h"
#include "vectors_item.h"

namespace {

using testing_support::FakeSeamTest;
using vectors::Bytes;
using vectors::FileResult;
using vectors::Outcome;

// An arbitrary value: no test here opens a provider. It is handed to runVectorText and
// runVectorsItem, and the fake seam answers the calls made with it.
constexpr keystore::NCRYPT_PROV_HANDLE kProvider = 0x77;

// Two digits make one byte, so "0102" gives 01 02 and the empty text gives no bytes. The bound i +
// 1 keeps the loop on full pairs: an odd last digit would be dropped silently, while a pair such
// as "zz" makes std::stoul throw. The texts passed in are constants of this file.
Bytes hex(const std::string& text) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// number is a number of the file without its sign byte.
Bytes number(const char* text) {
  // Takes off one leading zero byte at most. kModulus is 65 bytes as written and 64 here, which is
  // the length the key blobs state; a number without a sign byte comes back unchanged.
  Bytes bytes = hex(text);
  if (!bytes.empty() && bytes[0] == 0) bytes.erase(bytes.begin());
  return bytes;
}

// The shifts and casts fix the byte order whatever the host's own is: 512 (0x200) gives 00 02 00
// 00. The expected key blobs are built from such words, so they can be compared byte for byte with
// what was imported.
Bytes le32(std::uint32_t value) {
  return {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
          static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
}

// Joins the parts in the order given, with no lengths or separators between them. An expected blob
// is therefore right only if each part already has its full field width, as the 32-byte private
// key of the ECDH case does.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A 512-bit RSA key made with "openssl genpkey", its numbers as OpenSSL
// printed them (with the sign byte Wycheproof writes too).
const char kModulus[] =
    "00b8d5385c37293d64981e1cf962fb48803f0e06b7ac2615e86e0270a3b219a3cddf40a60c237d53675bb269cda20cddac01edbb9ab38b"
    "074c884e35a7fdcac577";
// The first byte is 0x0d, below 0x80, so this number carries no sign byte and hex() already gives
// its 64 bytes. The same holds for kCoefficient, which starts with 0x5b and gives 32.
const char kPrivateExponent[] =
    "0dd8fba5fd03fbf3836a0e25a902c685c53399d13cf68581aa6c48601b41cc81c95e354d7eb4711a86ec011523f8b01a10ea486f6bea2c"
    "45ce071d344ed19591";
// The larger prime stands first (0xea... against 0xc9...). The signing test without primes relies
// on that order when it compares the recovered pair with these two. Both have a sign byte: 33
// bytes as written, 32 after number().
const char kPrime1[] = "00ea950bafb79684746f4dc6372e94ee7965989029033de405b03ca5d4ecdaea43";
const char kPrime2[] = "00c9b55ebae5633887ef139d958fd73d5dba7356f168e489c83c707e70bb54c6bd";
const char kExponent1[] = "00de40504e2f56803000b463342d0215df168eb126ea575d0eb6a6ff46f9118019";
const char kExponent2[] = "00ad9bbc7012352717e08f3a87dae8fff9671c14cded611eb1c84b6e986ab419e5";
const char kCoefficient[] = "5b609bf5e24a06a3b6358e3d10a878aca18740e333b58526b60c431572ee679b";

// The generator of P-256 (FIPS 186-4, D.1.2.3): the public point of the
// private key 1, and so the shared point of 1 with it.
const char kGx[] = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
const char kGy[] = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";

// SHA-256 of the empty message (FIPS 180-4's examples) and of "abc".
const char kSha256Empty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char kSha256Abc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Nothing is escaped: text that holds a quote, a backslash or a control character would break the
// JSON around it.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Builds one vector. The fields of its family go last, and the comma before them is written only
// when there are some, so that a vector with a tcId and a result alone is still valid JSON.
std::string test(int tcId, const char* result, const std::string& fields, const char* comment = "") {
  return "{\"tcId\": " + std::to_string(tcId) + ", \"comment\": " + quoted(comment) + ", \"result\": " +
         quoted(result) + ", \"flags\": []" + (fields.empty() ? "" : ", " + fields) + "}";
}

// The separator depends on whether anything has been written yet: "a" and "b" give "a, b". An
// empty first part would therefore get no comma after it. An empty list gives an empty text, which
// the cases with no tests in a group use.
std::string join(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

// numberOfTests is 0 whatever the groups hold. Files built here still run and give their results,
// so the count of vectors comes from the groups and not from this field.
std::string file(const char* schema, const std::vector<std::string>& groups) {
  return "{\"algorithm\": \"x\", \"schema\": " + quoted(schema) + ", \"numberOfTests\": 0, \"header\": [], " +
         "\"notes\": {}, \"testGroups\": [" + join(groups) + "]}";
}

// The comma after the fields is fixed, so fields must hold at least one. Several cases pass no
// tests, to show that a bad group field is reported on its own account.
std::string group(const std::string& fields, const std::vector<std::string>& tests) {
  return "{" + fields + ", \"tests\": [" + join(tests) + "]}";
}

std::string rsaPublic() {
  return "\"publicKey\": {\"modulus\": " + quoted(kModulus) + ", \"publicExponent\": \"010001\"}";
}

// The five numbers after privateExponent go in together or not at all. Without them the file gives
// n, e and d alone, and the host has to recover the primes before it can build the full private
// blob.
std::string rsaPrivate(bool withPrimes = true) {
  std::string key = "\"privateKey\": {\"modulus\": " + quoted(kModulus) +
                    ", \"publicExponent\": \"010001\", \"privateExponent\": " + quoted(kPrivateExponent);
  if (withPrimes) {
    key += ", \"prime1\": " + quoted(kPrime1) + ", \"prime2\": " + quoted(kPrime2) + ", \"exponent1\": " +
           quoted(kExponent1) + ", \"exponent2\": " + quoted(kExponent2) + ", \"coefficient\": " +
           quoted(kCoefficient);
  }
  return key + "}";
}

// wx is written with a sign byte and wy without one. The ECDSA case expects both as 32 bytes in
// the blob, so it covers a coordinate of 33 bytes in the file whose first byte is zero as well as
// one of exact length.
std::string ecdsaGroup(const std::vector<std::string>& tests) {
  return group("\"sha\": \"SHA-256\", \"publicKey\": {\"curve\": \"secp256r1\", \"wx\": \"00" + std::string(kGx) +
                   "\", \"wy\": " + quoted(kGy) + "}",
               tests);
}

// The default signature is the single byte 00 and the default message is empty. Neither is a real
// signature of anything: the fake's scripted status decides what the provider says, and result
// states what the vector expects. msg is hex, so "616263" is the text "abc".
std::string signature(int tcId, const char* result, const char* sig = "00", const char* msg = "") {
  return test(tcId, result, "\"msg\": " + quoted(msg) + ", \"sig\": " + quoted(sig));
}

// The message hash and the MGF1 hash are the same here. WhatTheApiCannotExpress shows, with PSS,
// that a pair that differs is not applicable and would make no call.
std::string oaepGroup(const std::vector<std::string>& tests) {
  return group("\"sha\": \"SHA-256\", \"mgf\": \"MGF1\", \"mgfSha\": \"SHA-256\", \"keySize\": 512, " + rsaPrivate(),
               tests);
}

// The ciphertext is 128 digits "1", which is 64 bytes of 0x11, as long as the 512-bit modulus. It
// does not decrypt to msg: the plaintext compared with msg comes from the scripted reply.
std::string decryption(int tcId, const char* result, const char* msg = "616263", const char* label = "") {
  return test(tcId, result, "\"msg\": " + quoted(msg) + ", \"ct\": \"" + std::string(128, '1') + "\", \"label\": " +
                                quoted(label));
}

std::string ecdhGroup(const std::vector<std::string>& tests) {
  return group("\"curve\": \"secp256r1\", \"encoding\": \"ecpoint\"", tests);
}

// The default peer is an uncompressed point of 65 bytes: 04, then x and y of the generator. The
// scalar is one byte, "01", not padded to the curve's 32, and shared is the x coordinate in
// big-endian order, as the file writes it.
std::string agreement(int tcId, const char* result, const std::string& peer = std::string("04") + kGx + kGy) {
  return test(tcId, result, "\"public\": " + quoted(peer) + ", \"private\": \"01\", \"shared\": " + quoted(kGx));
}

fake::Reply statusReply(keystore::SECURITY_STATUS status) {
  fake::Reply reply;
  reply.status = status;
  return reply;
}

// The status stays at the reply's default, which the tests rely on as success: a valid vector
// whose output matches comes out as Agreed.
fake::Reply outputReply(Bytes output) {
  fake::Reply reply;
  reply.output = std::move(output);
  return reply;
}

// Keeps the order of the results, so an expected list can be written vector by vector. It is empty
// for a file that could not be read and for one whose schema is not run.
std::vector<Outcome> outcomes(const FileResult& result) {
  std::vector<Outcome> list;
  for (const vectors::VectorResult& vector : result.results) list.push_back(vector.outcome);
  return list;
}

// Runs a text without going to the disk; the last argument is just the name the result goes by.
// The tests of the printed lines and of directories use real files and runVectorsItem instead.
FileResult run(const std::string& text) { return vectors::runVectorText(kProvider, text, "x_test.json"); }

#if !defined(_WIN32)
// heapInUse is what the process's heap holds now (0 where the allocator is
// not glibc's own, as under a sanitizer).
std::size_t heapInUse() { return mallinfo2().uordblks; }
#endif

class VectorsTest : public FakeSeamTest {};

// Each family's calls, argument for argument: the blob of its key, the
// padding record, the hash the host made, the flags; empty inputs as a
// pointer with length 0; every handle released.
TEST_F(VectorsTest, EachFamilyAsksWhatTheVectorSays) {
  const Bytes n = number(kModulus);
  // The words after the first are the key size in bits (512), then the lengths in bytes of the
  // exponent (3) and the modulus (64), then two zeros where a private blob has the lengths of its
  // primes. The exponent comes before the modulus, and both are in big-endian order.
  const Bytes rsaPublicBlob =
      concat({le32(0x31415352), le32(512), le32(3), le32(64), le32(0), le32(0), hex("010001"), n});
  {
    SCOPED_TRACE("PKCS#1 verification");
    // Each block starts from an empty fake. Otherwise the calls of the block before would still be
    // counted, and the checks for exactly one import or one verification would fail.
    ks().reset();
    const FileResult result =
        run(file("rsassa_pkcs1_verify_schema_v1", {group("\"sha\": \"SHA-256\", " + rsaPublic(),
                                                         {signature(1, "valid", "0102", "616263")})}));
    EXPECT_EQ(outcomes(result), std::vector<Outcome>{Outcome::Agreed});
    const auto imports = ks().callsOf("NCryptImportKey");
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(*imports[0].text, L"RSAPUBLICBLOB");
    EXPECT_EQ(imports[0].input, rsaPublicBlob);
    EXPECT_TRUE(imports[0].parameterListNull);
    const auto verifies = ks().callsOf("NCryptVerifySignature");
    ASSERT_EQ(verifies.size(), 1u);
    EXPECT_EQ(verifies[0].flags, NCRYPT_PAD_PKCS1_FLAG);
    EXPECT_EQ(*verifies[0].paddingAlgorithm, L"SHA256");
    EXPECT_EQ(verifies[0].input, hex(kSha256Abc));
    EXPECT_EQ(verifies[0].signature, hex("0102"));
    expectEverythingReleased();
  }
  {
    SCOPED_TRACE("PSS verification of the empty message with an empty signature");
    ks().reset();
    // The outcome is not looked at here: the fake accepts by default, whatever the vector says,
    // and this block is about the arguments alone.
    run(file("rsassa_pss_verify_schema_v1",
             {group("\"sha\": \"SHA-256\", \"mgf\": \"MGF1\", \"mgfSha\": \"SHA-256\", \"sLen\": 32, " + rsaPublic(),
                    {signature(1, "invalid", "")})}));
    const auto verifies = ks().callsOf("NCryptVerifySignature");
    ASSERT_EQ(verifies.size(), 1u);
    EXPECT_EQ(verifies[0].flags, NCRYPT_PAD_PSS_FLAG);
    EXPECT_EQ(*verifies[0].paddingAlgorithm, L"SHA256");
    EXPECT_EQ(verifies[0].paddingSalt, 32u);
    EXPECT_EQ(verifies[0].input, hex(kSha256Empty));
    // The data() of an empty vector may be null, so passing it on as it is would not do: the
    // provider has to see an empty signature, not a missing one.
    EXPECT_NE(verifies[0].signaturePointer, nullptr);
    EXPECT_EQ(verifies[0].signatureLength, 0u);
    expectEverythingReleased();
  }
  {
    SCOPED_TRACE("ECDSA verification");
    ks().reset();
    run(file("ecdsa_p1363_verify_schema_v1", {ecdsaGroup({signature(1, "valid", "0a0b")})}));
    const auto imports = ks().callsOf("NCryptImportKey");
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(*imports[0].text, L"ECCPUBLICBLOB");
    // The sign byte of wx is gone: each coordinate takes exactly the 32 bytes that the second word
    // states, although the file gave 33 for x.
    EXPECT_EQ(imports[0].input, concat({le32(0x31534345), le32(32), hex(kGx), hex(kGy)}));
    const auto verifies = ks().callsOf("NCryptVerifySignature");
    ASSERT_EQ(verifies.size(), 1u);
    EXPECT_EQ(verifies[0].flags, 0u);
    // ECDSA has no padding, so the record must be absent and the flags 0, unlike in the two RSA
    // cases above.
    EXPECT_TRUE(verifies[0].paddingNull);
    EXPECT_EQ(verifies[0].input, hex(kSha256Empty));
    expectEverythingReleased();
  }
  {
    SCOPED_TRACE("OAEP decryption with an empty label; the full private blob");
    ks().reset();
    ks().script("NCryptDecrypt", outputReply(Bytes{'a', 'b', 'c'}));
    const FileResult result = run(file("rsaes_oaep_decrypt_schema_v1", {oaepGroup({decryption(1, "valid")})}));
    EXPECT_EQ(outcomes(result), std::vector<Outcome>{Outcome::Agreed});
    const auto imports = ks().callsOf("NCryptImportKey");
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(*imports[0].text, L"RSAFULLPRIVATEBLOB");
    const Bytes p = number(kPrime1), q = number(kPrime2);
    // After the header of 24 bytes come e, n, p, q, the two CRT exponents, the coefficient and d.
    // The fields of the primes are 32 bytes wide and d is as wide as the modulus, so the blob is
    // 24 + 3 + 64 + 5 * 32 + 64 = 315 bytes.
    EXPECT_EQ(imports[0].input,
              concat({le32(0x33415352), le32(512), le32(3), le32(64), le32(32), le32(32), hex("010001"), n, p, q,
                      number(kExponent1),
                      number(kExponent2), hex(kCoefficient),
                      hex(kPrivateExponent)}));
    const auto decrypts = ks().callsOf("NCryptDecrypt");
    ASSERT_EQ(decrypts.size(), 1u);
    EXPECT_EQ(decrypts[0].flags, NCRYPT_PAD_OAEP_FLAG);
    EXPECT_EQ(*decrypts[0].paddingAlgorithm, L"SHA256");
    // An empty label still needs a pointer, with length 0, so that it is passed as a label that is
    // empty.
    EXPECT_FALSE(decrypts[0].paddingLabelNull);
    EXPECT_EQ(decrypts[0].paddingLabelLength, 0u);
    EXPECT_EQ(decrypts[0].input, Bytes(64, 0x11));
    // The buffer offered is as long as the modulus, 64 bytes, although the plaintext has three:
    // the length of the plaintext is not known before the decryption.
    EXPECT_EQ(decrypts[0].outputSize, 64u);
    expectEverythingReleased();
  }
  {
    SCOPED_TRACE("PKCS#1 signing with a key of n, e and d alone: the host finds its primes");
    ks().reset();
    // One reply is scripted for two signatures. The first call gets 0c0d, as vector 1 expects; the
    // second gets the fake's default answer, which is not the 0c0e of vector 2, so that vector
    // disagrees.
    ks().script("NCryptSignHash", outputReply(hex("0c0d")));
    const FileResult result =
        run(file("rsassa_pkcs1_generate_schema_v1",
                 {group("\"sha\": \"SHA-256\", " + rsaPrivate(/*withPrimes=*/false),
                        {signature(1, "valid", "0c0d", "616263"), signature(2, "valid", "0c0e", "616263")})}));
    EXPECT_EQ(outcomes(result), (std::vector<Outcome>{Outcome::Agreed, Outcome::Disagreed}));
    const auto imports = ks().callsOf("NCryptImportKey");
    ASSERT_EQ(imports.size(), 1u);
    // The primes recovered are the key's, the larger first.
    const Bytes& blob = imports[0].input;
    // The primes start after the header (24 bytes), the exponent (3) and the modulus (64), at
    // offset 91, and take 32 bytes each. The size is asserted first because the slice below would
    // otherwise run past the end of a shorter blob.
    ASSERT_GE(blob.size(), 24u + 3 + 64 + 64);
    EXPECT_EQ(Bytes(blob.begin() + 24 + 3 + 64, blob.begin() + 24 + 3 + 64 + 64),
              concat({number(kPrime1),
                      number(kPrime2)}));
    const auto signs = ks().callsOf("NCryptSignHash");
    ASSERT_EQ(signs.size(), 2u);
    EXPECT_EQ(signs[0].flags, NCRYPT_PAD_PKCS1_FLAG);
    EXPECT_EQ(*signs[0].paddingAlgorithm, L"SHA256");
    EXPECT_EQ(signs[0].input, hex(kSha256Abc));
    EXPECT_EQ(signs[0].outputSize, 64u);
    expectEverythingReleased();
  }
  {
    SCOPED_TRACE("ECDH: the private blob with the host's public point, the peer's blob, the raw secret");
    ks().reset();
    // The raw secret that NCryptDeriveKey gives with TRUNCATE is little-endian, while the file
    // writes it big-endian. The reply is reversed here to answer as a real provider does, and the
    // code under test must turn it back before it compares.
    Bytes littleEndian = hex(kGx);
    std::reverse(littleEndian.begin(), littleEndian.end());
    ks().script("NCryptDeriveKey", outputReply(littleEndian));
    const FileResult result = run(file("ecdh_ecpoint_test_schema_v1", {ecdhGroup({agreement(1, "valid")})}));
    EXPECT_EQ(outcomes(result), std::vector<Outcome>{Outcome::Agreed});
    const auto imports = ks().callsOf("NCryptImportKey");
    ASSERT_EQ(imports.size(), 2u);
    EXPECT_EQ(*imports[0].text, L"ECCPRIVATEBLOB");
    // The file's scalar "01" must be padded on the left to the 32 bytes of the curve. The file
    // gives no public point for it, so the host computes one for the private blob: 1 times the
    // generator is the generator, hence kGx and kGy.
    Bytes one(32, 0);
    one.back() = 1;
    EXPECT_EQ(imports[0].input, concat({le32(0x324B4345), le32(32), hex(kGx), hex(kGy), one}));
    EXPECT_EQ(*imports[1].text, L"ECCPUBLICBLOB");
    // The same blob type and the same point as in the ECDSA case, but another first word: a key
    // for agreement is marked differently from a key for signatures, and mixing them up would fail
    // here.
    EXPECT_EQ(imports[1].input, concat({le32(0x314B4345), le32(32), hex(kGx), hex(kGy)}));
    const auto agreements = ks().callsOf("NCryptSecretAgreement");
    ASSERT_EQ(agreements.size(), 1u);
    const auto derivations = ks().callsOf("NCryptDeriveKey");
    ASSERT_EQ(derivations.size(), 1u);
    EXPECT_EQ(*derivations[0].text, L"TRUNCATE");
    EXPECT_TRUE(derivations[0].parameterListNull);
    expectEverythingReleased();
  }
}

// A provider that lies is caught; the same file agrees with one that does
// not. Each case scripts the provider's answers to a family's operation.
TEST_F(VectorsTest, ALyingProviderDisagrees) {
  // The right answer of NCryptDeriveKey, in its little-endian order. The case "returns the secret
  // big-endian" gives the bytes unreversed and must disagree, which shows that the order is really
  // checked.
  Bytes secret = hex(kGx);
  std::reverse(secret.begin(), secret.end());
  // replies go to the calls of function in order, the first to vector 1. expected and wrongOutput
  // have one entry for each vector. wrongOutput marks a success with other bytes than the file's,
  // as apart from a success or refusal that should not have been.
  struct Case {
    const char* name;
    std::string file;
    const char* function;
    std::vector<fake::Reply> replies;
    std::vector<Outcome> expected;
    std::vector<bool> wrongOutput;
  };
  const std::string signatures = file(
      "ecdsa_p1363_verify_schema_v1",
      {ecdsaGroup({signature(1, "valid"), signature(2, "invalid"), signature(3, "invalid")})});
  // An acceptable vector may be refused or answered, but an answer has to be right: NTE_BAD_DATA
  // agrees and the output "x" does not. The invalid vector is answered with the very bytes of its
  // msg, so it disagrees for having succeeded and wrongOutput stays false.
  const std::string decryptions =
      file("rsaes_oaep_decrypt_schema_v1", {oaepGroup({decryption(1, "valid"), decryption(2, "invalid"),
                                                       decryption(3, "acceptable")})});
  const std::string agreements =
      file("ecdh_ecpoint_test_schema_v1", {ecdhGroup({agreement(1, "valid"), agreement(2, "acceptable")})});
  const Case cases[] = {
      {"accepts every signature", signatures, "NCryptVerifySignature", {statusReply(0), statusReply(0), statusReply(0)},
       {Outcome::Agreed, Outcome::Disagreed, Outcome::Disagreed}, {false, false, false}},
      {"verifies honestly", signatures, "NCryptVerifySignature",
       {statusReply(0), statusReply(NTE_BAD_SIGNATURE), statusReply(NTE_BAD_SIGNATURE)},
       {Outcome::Agreed, Outcome::Agreed, Outcome::Agreed}, {false, false, false}},
      {"answers a failed decryption with output", decryptions, "NCryptDecrypt",
       {outputReply({'a', 'b', 'c'}), outputReply({'a', 'b', 'c'}), outputReply({'x'})},
       {Outcome::Agreed, Outcome::Disagreed, Outcome::Disagreed}, {false, false, true}},
      {"decrypts honestly", decryptions, "NCryptDecrypt",
       {outputReply({'a', 'b', 'c'}), statusReply(NTE_BAD_DATA), statusReply(NTE_BAD_DATA)},
       {Outcome::Agreed, Outcome::Agreed, Outcome::Agreed}, {false, false, false}},
      {"returns a wrong shared secret", agreements, "NCryptDeriveKey",
       {outputReply(Bytes(32, 7)), outputReply(Bytes(32, 7))}, {Outcome::Disagreed, Outcome::Disagreed},
       {true, true}},
      {"returns the secret big-endian", agreements, "NCryptDeriveKey",
       {outputReply(hex(kGx)), outputReply(hex(kGx))}, {Outcome::Disagreed, Outcome::Disagreed}, {true, true}},
      {"agrees honestly", agreements, "NCryptDeriveKey", {outputReply(secret), statusReply(NTE_BAD_DATA)},
       {Outcome::Agreed, Outcome::Agreed}, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ks().reset();
    for (const fake::Reply& reply : c.replies) ks().script(c.function, reply);
    const FileResult result = run(c.file);
    EXPECT_EQ(outcomes(result), c.expected);
    std::vector<bool> wrong;
    for (const auto& vector : result.results) wrong.push_back(vector.wrongOutput);
    EXPECT_EQ(wrong, c.wrongOutput);
    // The two counters must cover all the vectors of the case: none of them may slip into an
    // outcome such as NoVerdict, which would hide a lie.
    EXPECT_EQ(result.agreed + result.disagreed, c.expected.size());
    expectEverythingReleased();
  }
}

// A group the provider cannot run at all is not supported: its key refused
// as not supported, or its first operation. A refusal of another kind, or
// a later one, is the provider's answer to the vector.
TEST_F(VectorsTest, GroupsTheProviderCannotRun) {
  // Both groups have the same key. That vector 4 is still run and agrees shows that a refusal
  // holds for its group alone and is not carried over to the rest of the file.
  const std::string text = file("ecdsa_p1363_verify_schema_v1",
                                {ecdsaGroup({signature(1, "valid"), signature(2, "invalid"), signature(3, "valid")}),
                                 ecdsaGroup({signature(4, "valid")})});
  struct Case {
    const char* name;
    // Statuses for the first calls in order; calls after them succeed. A key is refused for good
    // by two of them, since the first answers the unnamed import and the second the named one.
    std::vector<keystore::SECURITY_STATUS> imports, verifies;
    std::vector<Outcome> expected;
    // Shows when a group is given up. With the first operation refused it is 2: vector 1, then
    // vector 4 of the other group, while 2 and 3 are not tried. With a later one refused it is 4:
    // the group goes on, and vector 2 disagrees because it is invalid and was accepted.
    std::size_t verifyCalls;
  };
  const Case cases[] = {
      // Each refusal of an unnamed key is tried once more with a name.
      {"key refused as not supported", {NTE_NOT_SUPPORTED, NTE_NOT_SUPPORTED}, {}, {Outcome::NotSupported, Outcome::NotSupported,
                                                                    Outcome::NotSupported, Outcome::Agreed}, 1},
      {"key blob type unknown", {NTE_INVALID_PARAMETER, NTE_INVALID_PARAMETER}, {}, {Outcome::NotSupported, Outcome::NotSupported,
                                                                 Outcome::NotSupported, Outcome::Agreed}, 1},
      // The key is no input the vectors test: its refusal is no verdict.
      {"key refused as bad", {NTE_BAD_DATA, NTE_BAD_DATA}, {}, {Outcome::NoVerdict, Outcome::NoVerdict, Outcome::NoVerdict,
                                                     Outcome::Agreed}, 1},
      {"first operation not supported", {}, {NTE_NOT_SUPPORTED}, {Outcome::NotSupported, Outcome::NotSupported,
                                                                  Outcome::NotSupported, Outcome::Agreed}, 2},
      {"a later operation not supported", {}, {0, 0, NTE_NOT_SUPPORTED}, {Outcome::Agreed, Outcome::Disagreed,
                                                                          Outcome::Disagreed, Outcome::Agreed}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ks().reset();
    for (keystore::SECURITY_STATUS status : c.imports) ks().script("NCryptImportKey", statusReply(status));
    for (keystore::SECURITY_STATUS status : c.verifies) ks().script("NCryptVerifySignature", statusReply(status));
    const FileResult result = run(text);
    EXPECT_EQ(outcomes(result), c.expected);
    EXPECT_EQ(ks().callCount("NCryptVerifySignature"), c.verifyCalls);
    expectEverythingReleased();
  }
  // The reason of a group not supported is the call and its status.
  ks().reset();
  // Two refusals are needed. With one, the named import that follows would succeed and the group
  // would run, as NamedKeysForAProviderThatRefusesUnnamedOnes shows.
  ks().script("NCryptImportKey", statusReply(NTE_NOT_SUPPORTED));
  ks().script("NCryptImportKey", statusReply(NTE_NOT_SUPPORTED));
  const FileResult result = run(text);
  EXPECT_EQ(result.results[0].reason, "NCryptImportKey NOT_SUPPORTED");
  // No call was made for the vector itself, so call is null and the reason alone tells what went
  // wrong with the key. The group adds one note, not one for each of its three vectors.
  EXPECT_EQ(result.results[0].call, nullptr);
  EXPECT_EQ(result.notes, std::vector<std::string>{"ECDSA secp256r1, SHA-256: not supported: NCryptImportKey NOT_SUPPORTED"});
  // A first operation refused: that vector keeps its call, the rest only the
  // reason.
  ks().reset();
  ks().script("NCryptVerifySignature", statusReply(NTE_NOT_SUPPORTED));
  const FileResult refused = run(text);
  EXPECT_STREQ(refused.results[0].call, "NCryptVerifySignature");
  EXPECT_EQ(refused.results[0].status, NTE_NOT_SUPPORTED);
  EXPECT_EQ(refused.results[1].call, nullptr);
  EXPECT_EQ(refused.results[1].reason, "NCryptVerifySignature NOT_SUPPORTED");
}

// A provider that refuses unnamed keys gets named ones, with overwrite, each
// deleted after its group; once named keys work, every key is named.
TEST_F(VectorsTest, NamedKeysForAProviderThatRefusesUnnamedOnes) {
  // The one refusal is used up by the first, unnamed import; the named attempt after it succeeds.
  ks().script("NCryptImportKey", statusReply(NTE_NOT_SUPPORTED));
  const FileResult result =
      run(file("ecdsa_p1363_verify_schema_v1", {ecdsaGroup({signature(1, "valid")}), ecdsaGroup({signature(2, "valid")})}));
  EXPECT_EQ(outcomes(result), (std::vector<Outcome>{Outcome::Agreed, Outcome::Agreed}));
  const auto imports = ks().callsOf("NCryptImportKey");
  // Three imports for two groups: the first group's unnamed and then named one, and the second
  // group's, which is named at once. A fourth would mean that the refusal had to be learnt again.
  ASSERT_EQ(imports.size(), 3u);
  EXPECT_FALSE(imports[0].text2.has_value());
  // Both keys go by the same name, so the overwrite flag is what lets an import succeed where a
  // key of that name is still there, for instance after a run that was broken off.
  for (std::size_t i : {1, 2}) {
    EXPECT_EQ(imports[i].text2, std::optional<std::wstring>(L"VARNOK_VECTOR_KEY"));
    EXPECT_EQ(imports[i].flags, NCRYPT_OVERWRITE_KEY_FLAG);
  }
  EXPECT_EQ(ks().callCount("NCryptDeleteKey"), 2u);
  // NCryptDeleteKey frees the handle of the key it deletes, so calling NCryptFreeObject as well
  // would release it twice. The named keys are thus released by deletion alone.
  EXPECT_EQ(ks().callCount("NCryptFreeObject"), 0u);
  expectEverythingReleased();
}

// Inexpressible groups and vectors are not applicable, with their reason,
// and make no call.
TEST_F(VectorsTest, WhatTheApiCannotExpress) {
  struct Case {
    const char* name;
    std::string file;
    std::string reason;
  };
  // The reason names the value that stands in the way, and the result of the vector plays no part
  // in it: the missing peer is marked invalid in its file, yet it does not count as a refusal that
  // agrees.
  const Case cases[] = {
      {"SHA-224", file("rsassa_pkcs1_verify_schema_v1", {group("\"sha\": \"SHA-224\", " + rsaPublic(), {signature(1, "valid")})}),
       "the hash SHA-224 is none of SHA-1, SHA-256, SHA-384 and SHA-512"},
      {"MGF1 with another hash",
       file("rsassa_pss_verify_schema_v1",
            {group("\"sha\": \"SHA-256\", \"mgf\": \"MGF1\", \"mgfSha\": \"SHA-1\", \"sLen\": 0, " + rsaPublic(),
                   {signature(1, "valid")})}),
       "the MGF1 hash SHA-1 is not the message hash"},
      {"another curve",
       file("ecdsa_p1363_verify_schema_v1",
            {group("\"sha\": \"SHA-256\", \"publicKey\": {\"curve\": \"secp256k1\", \"wx\": \"01\", \"wy\": \"02\"}",
                   {signature(1, "valid")})}),
       "the curve secp256k1 is none of P-256, P-384 and P-521"},
      {"a compressed peer", file("ecdh_ecpoint_test_schema_v1", {ecdhGroup({agreement(1, "acceptable", "02" + std::string(kGx))})}),
       "the peer is not an uncompressed point of the curve"},
      {"no peer at all", file("ecdh_ecpoint_test_schema_v1", {ecdhGroup({agreement(1, "invalid", "")})}),
       "the peer is not an uncompressed point of the curve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ks().reset();
    const FileResult result = run(c.file);
    ASSERT_EQ(outcomes(result), std::vector<Outcome>{Outcome::NotApplicable});
    EXPECT_EQ(result.results[0].reason, c.reason);
    // Not even a key is imported. For the two ECDH cases this means that the peer is looked at
    // before the private key is put on the provider.
    EXPECT_EQ(ks().calls().size(), 0u);
  }
}

// Files that cannot be run: one reason each, and nothing reaches the seam.
TEST_F(VectorsTest, FilesThatCannotBeRead) {
  const std::string good = file("ecdsa_p1363_verify_schema_v1", {ecdsaGroup({signature(1, "valid")})});
  // 2049 bytes of ff, which is 2049 * 8 = 16392 bits, the number the error names. The sign byte in
  // front is not counted.
  const std::string bigModulus = "00" + std::string(2 * 2049, 'f');
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // Some cases fix the order of the checks. A schema that is not run does not excuse broken JSON.
  // Of tcIds given more than once, the message names the first with its first two places and
  // counts the others by number: with 5 three times and 7 twice, "1 more" is the 7.
  const Case cases[] = {
      {"empty", "", "not JSON"},
      {"not JSON", "{\"schema\": ", "not JSON"},
      {"an array", "[1, 2]", "not a Wycheproof vector file (no object at the top)"},
      {"no schema", "{\"testGroups\": []}", "not a Wycheproof vector file (no schema or no testGroups)"},
      {"no tcId", file("ecdsa_p1363_verify_schema_v1", {ecdsaGroup({"{\"result\": \"valid\", \"msg\": \"\", \"sig\": \"\"}"})}),
       "testGroups[0].tests[0]: tcId is missing"},
      // tcIds that are no whole number of 0 to 2^64 - 1, each named as what
      // it is.
      {"a negative tcId", file("ecdsa_p1363_verify_schema_v1", {ecdsaGroup({"{\"tcId\": -1, \"result\": \"valid\"}"})}),
       "testGroups[0].tests[0].tcId: -1 is negative, not a whole number of 0 or more"},
      {"a tcId of 2^64", file("ecdsa_p1363_verify_schema_v1", {ecdsaGroup({"{\"tcId\": 18446744073709551616}"})}),
       "testGroups[0].tests[0].tcId: 18446744073709551616 is more than 18446744073709551615, the largest tcId Varnok "
       "reads"},
      {"a tcId far below 0", file("ecdsa_p1363_verify_schema_v1", {ecdsaGroup({"{\"tcId\": -99999999999999999999}"})}),
       "testGroups[0].tests[0].tcId: -99999999999999999999 is negative, not a whole number of 0 or more"},
      {"a tcId with a fraction", file("ecdsa_p1363_verify_schema_v1", {ecdsaGroup({"{\"tcId\": 1.5}"})}),
       "testGroups[0].tests[0].tcId: 1.5 is not a whole number"},
      {"a tcId as text", file("ecdsa_p1363_verify_schema_v1", {ecdsaGroup({"{\"tcId\": \"1\"}"})}),
       "testGroups[0].tests[0].tcId: not a number"},
      {"a tcId given twice", file("ecdsa_p1363_verify_schema_v1",
                                  {ecdsaGroup({signature(1, "valid"), signature(2, "valid")}),
                                   ecdsaGroup({signature(3, "valid"), signature(1, "valid")})}),
       "tcId 1 is given more than once: testGroups[0].tests[0] and testGroups[1].tests[1]"},
      {"tcIds given twice and more", file("ecdsa_p1363_verify_schema_v1",
                                          {ecdsaGroup({signature(5, "valid"), signature(5, "valid"), signature(5, "valid"),
                                                       signature(7, "valid"), signature(7, "valid")})}),
       "tcId 5 is given more than once: testGroups[0].tests[0] and testGroups[0].tests[1], and 1 more tcIds are given "
       "more than once"},
      {"groups that are no array", "{\"schema\": \"ecdsa_p1363_verify_schema_v1\", \"testGroups\": {}}",
       "testGroups: not an array"},
      {"a schema of another kind, not JSON", "{\"schema\": \"xdh_test_schema_v1\", \"testGroups\": [}",
       "not JSON"},
      {"an unknown result", file("ecdsa_p1363_verify_schema_v1", {ecdsaGroup({signature(1, "fine")})}),
       "testGroups[0].tests[0].result: \"fine\" is none of valid, invalid and acceptable"},
      {"hex that is not", file("ecdsa_p1363_verify_schema_v1", {ecdsaGroup({signature(1, "valid", "zz")})}),
       "testGroups[0].tests[0].sig: not hex"},
      {"hex of odd length", file("ecdsa_p1363_verify_schema_v1", {ecdsaGroup({signature(1, "valid", "abc")})}),
       "testGroups[0].tests[0].sig: hex of odd length"},
      {"a number instead of hex", file("ecdsa_p1363_verify_schema_v1", {ecdsaGroup({test(1, "valid", "\"msg\": 5, \"sig\": \"\"")})}),
       "testGroups[0].tests[0].msg: not a string"},
      {"a modulus beyond any key size",
       file("rsassa_pkcs1_verify_schema_v1",
            {group("\"sha\": \"SHA-256\", \"publicKey\": {\"modulus\": " + quoted(bigModulus) +
                       ", \"publicExponent\": \"03\"}",
                   {})}),
       "testGroups[0].publicKey.modulus: a number of 16392 bits is beyond any key size"},
      {"a salt beyond any key size",
       file("rsassa_pss_verify_schema_v1",
            {group("\"sha\": \"SHA-256\", \"mgf\": \"MGF1\", \"mgfSha\": \"SHA-256\", \"sLen\": 1000000000000, " +
                       rsaPublic(),
                   {})}),
       "testGroups[0].sLen: 1000000000000 is beyond any key size"},
      {"a coordinate longer than the curve",
       file("ecdsa_p1363_verify_schema_v1",
            {group("\"sha\": \"SHA-256\", \"publicKey\": {\"curve\": \"secp256r1\", \"wx\": \"01" + std::string(kGx) +
                       "\", \"wy\": \"01\"}",
                   {})}),
       "testGroups[0].publicKey: a coordinate longer than the curve"},
      {"no tests", "{\"schema\": \"rsaes_pkcs1_decrypt_schema_v1\", \"testGroups\": [{" + rsaPrivate() + "}]}",
       "testGroups[0]: tests is missing"},
      {"nested without end", std::string(100000, '['), "nested deeper than 32 levels, unlike any vector file"},
      {"larger than any vector file", good + std::string(vectors::kMaxFileBytes, ' '),
       "more than 16 MiB, larger than any vector file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ks().reset();
    const FileResult result = run(c.text);
    // Just the beginning is compared, since a parser's own words on what is wrong may follow "not
    // JSON". An error shorter than the expected text fails.
    EXPECT_EQ(result.error.substr(0, c.error.size()), c.error);
    // A file is run as a whole or not at all. In the case of a tcId given twice four vectors are
    // well formed, and still none of them gives a result or a call.
    EXPECT_TRUE(result.results.empty());
    EXPECT_EQ(ks().calls().size(), 0u);
  }
  ks().reset();
  // The counterpart to the table: the text that several cases spoil in one place, and that the
  // last one merely pads with spaces, is read without an error.
  EXPECT_EQ(run(good).error, "");
}

// A file of a schema that no family runs is not applicable, with its schema
// and its vectors counted, and reaches nothing; a file's fields may come in
// any order (its schema after its groups, a group's tests before its key).
TEST_F(VectorsTest, SchemasNotRunAndFieldsInAnyOrder) {
  // Two groups with 2 and 1 vectors, hence the count of 3. The vectors are counted without being
  // read as results, so results stays empty, unlike for a file of a schema that is run, where a
  // vector that is not applicable has an entry of its own.
  const FileResult other =
      run(file("xdh_test_schema_v1", {group("\"curve\": \"curve25519\"", {signature(1, "valid"), signature(2, "valid")}),
                                      group("\"curve\": \"curve448\"", {signature(3, "invalid")})}));
  EXPECT_EQ(other.error, "");
  EXPECT_EQ(other.schemaNotRun, "xdh_test_schema_v1");
  EXPECT_EQ(other.notApplicable, 3u);
  EXPECT_TRUE(other.results.empty());
  EXPECT_FALSE(other.failed());
  EXPECT_EQ(ks().calls().size(), 0u);

  const std::vector<std::string> tests = {signature(1, "valid", "0102", "616263"), signature(2, "invalid", "", "")};
  const std::string inOrder = file("rsassa_pkcs1_verify_schema_v1", {group("\"sha\": \"SHA-256\", " + rsaPublic(), tests)});
  // The schema comes last, so the reader meets the vectors before it knows their family, and the
  // tests before the hash and key of their group. The fields algorithm, numberOfTests, header and
  // notes are left out as well: none of them is required.
  const std::string reordered = "{\"testGroups\": [{\"tests\": [" + join(tests) + "], \"sha\": \"SHA-256\", " +
                                rsaPublic() + "}], \"schema\": \"rsassa_pkcs1_verify_schema_v1\"}";
  std::vector<std::vector<fake::Call>> calls;
  for (const std::string& text : {inOrder, reordered}) {
    ks().reset();
    ks().script("NCryptVerifySignature", statusReply(0));
    ks().script("NCryptVerifySignature", statusReply(NTE_BAD_SIGNATURE));
    const FileResult result = run(text);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(outcomes(result), (std::vector<Outcome>{Outcome::Agreed, Outcome::Agreed}));
    // Copied before the next turn resets the fake, so that the calls of both texts can be compared
    // below.
    calls.push_back(ks().callsOf("NCryptVerifySignature"));
    EXPECT_EQ(ks().callsOf("NCryptImportKey").size(), 1u);
  }
  ASSERT_EQ(calls[0].size(), 2u);
  ASSERT_EQ(calls[1].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(calls[0][i].input, calls[1][i].input);
    EXPECT_EQ(calls[0][i].signature, calls[1][i].signature);
  }
}

// Who decided each vector: the provider, a layer of the host before it, or
// no one (a fault that says nothing of the vector). Only the provider's
// answers are verdicts; each result names the provider's own call that gave
// the answer when it has one.
TEST_F(VectorsTest, EveryVerdictSaysWhoMadeIt) {
  // Knows two codes and gives null for others, which must then be shown as hex: 0 as "0x0" and
  // 0x30 as "0x30". It captures nothing, so that +name can turn it into the plain function pointer
  // that ProviderCall takes.
  const auto name = [](unsigned long code) -> const char* {
    return code == 0xC0 ? "CKR_SIGNATURE_INVALID" : code == 0x32 ? "CKR_DEVICE_REMOVED" : nullptr;
  };
  // reached says whether the provider itself was asked, and fault whether its code speaks of
  // trouble on its side rather than of the input. A null call leaves the reply without a
  // ProviderCall, as for a provider that reports no calls of its own.
  const auto reply = [&](keystore::SECURITY_STATUS status, bool reached, const char* call, unsigned long code,
                         bool fault) {
    fake::Reply r = statusReply(status);
    r.reached = reached;
    if (call != nullptr) r.providerCall = keystore::ProviderCall{call, code, fault, +name};
    return r;
  };
  struct Case {
    const char* name;
    const char* expected;
    fake::Reply reply;
    Outcome outcome;
    const char* providerCall;
    std::string providerReturn;
  };
  // The same expectation, invalid, leads to four different outcomes. NTE_BAD_SIGNATURE agrees when
  // it comes from the provider but is DecidedOnHost when it does not. A device that is gone is no
  // verdict even though the signature was not accepted, and with 0x80090030 the status alone is
  // enough for that.
  const Case cases[] = {
      {"the provider refuses an invalid signature", "invalid",
       reply(NTE_BAD_SIGNATURE, true, "C_Verify", 0xC0, false), Outcome::Agreed, "C_Verify", "CKR_SIGNATURE_INVALID"},
      {"the provider accepts an invalid signature", "invalid", reply(0, true, "C_Verify", 0, false),
       Outcome::Disagreed, "C_Verify", "0x0"},
      {"the provider's own code with no calls of its own", "invalid", reply(NTE_BAD_SIGNATURE, true, nullptr, 0, false),
       Outcome::Agreed, nullptr, ""},
      {"a layer of the host refuses before the provider is asked", "invalid",
       reply(NTE_BAD_SIGNATURE, false, nullptr, 0, false), Outcome::DecidedOnHost, nullptr, ""},
      {"the token is gone", "invalid", reply(NTE_FAIL, true, "C_Verify", 0x32, true), Outcome::NoVerdict,
       "C_Verify", "CKR_DEVICE_REMOVED"},
      {"the device is not ready", "invalid", reply(static_cast<keystore::SECURITY_STATUS>(0x80090030u), true, nullptr, 0, false),
       Outcome::NoVerdict, nullptr, ""},
      {"the device fails a valid one", "valid", reply(NTE_FAIL, true, "C_Verify", 0x30, true), Outcome::NoVerdict,
       "C_Verify", "0x30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ks().reset();
    ks().script("NCryptVerifySignature", c.reply);
    // A call before the operation (the key's import) notes a call of its
    // own, which is not the operation's answer.
    fake::Reply import;
    import.providerCall = keystore::ProviderCall{"C_CreateObject", 0, false, +name};
    // If the record of this earlier, successful call were not cleared or replaced, the cases
    // without a call of their own would report C_CreateObject as the one that gave the answer.
    ks().script("NCryptImportKey", import);
    const FileResult result = run(file("ecdsa_p1363_verify_schema_v1", {ecdsaGroup({signature(1, c.expected)})}));
    ASSERT_EQ(result.results.size(), 1u);
    const vectors::VectorResult& vector = result.results[0];
    EXPECT_EQ(vector.outcome, c.outcome);
    EXPECT_STREQ(vector.call, "NCryptVerifySignature");
    EXPECT_EQ(vector.providerCalled, c.reply.reached);
    // Null is turned into an empty text on both sides, because building a std::string from a null
    // pointer is undefined. What is compared is the text and not the pointer.
    EXPECT_EQ(vector.providerCall == nullptr ? std::string() : std::string(vector.providerCall),
              c.providerCall == nullptr ? std::string() : std::string(c.providerCall));
    EXPECT_EQ(vector.providerReturn, c.providerReturn);
    // A vector decided on the host does not fail the file, just as an agreement does not. A fault
    // does: the run then has not shown what the provider would have said.
    EXPECT_EQ(result.failed(), c.outcome == Outcome::Disagreed || c.outcome == Outcome::NoVerdict);
  }
  // A group key refused on the host is no verdict of the provider's either.
  ks().reset();
  fake::Reply refused = statusReply(NTE_BAD_DATA);
  refused.reached = false;
  // Scripted twice for the unnamed and the named attempt. The same status from a provider that was
  // reached gives NoVerdict, as "key refused as bad" shows above; here reached is false, so the
  // outcome is DecidedOnHost.
  ks().script("NCryptImportKey", refused);
  ks().script("NCryptImportKey", refused);
  const FileResult result = run(file("ecdsa_p1363_verify_schema_v1", {ecdsaGroup({signature(1, "invalid")})}));
  EXPECT_EQ(outcomes(result), std::vector<Outcome>{Outcome::DecidedOnHost});
}

// An ECDH private key is imported once for the vectors that give its
// scalar one after another, and again when the scalar changes; every
// vector's peer is imported on its own.
TEST_F(VectorsTest, AnEcdhKeyServesTheVectorsOfItsScalar) {
  Bytes secret = hex(kGx);
  std::reverse(secret.begin(), secret.end());
  // A default rather than scripted replies: each derivation gets this secret, whatever the scalar.
  // The third vector therefore agrees although 2 times the generator is another point; the test is
  // about the imports.
  ks().setDefault("NCryptDeriveKey", outputReply(secret));
  const std::string two = "\"private\": \"02\"";
  std::string other = agreement(3, "valid");
  // Replaces the scalar in the finished text of vector 3. The old and the new piece have the same
  // length, which is why the size of the new one can serve for both. If the piece were not found,
  // replace would throw.
  other.replace(other.find("\"private\": \"01\""), two.size(), two);
  const FileResult result =
      run(file("ecdh_ecpoint_test_schema_v1", {ecdhGroup({agreement(1, "valid"), agreement(2, "valid"), other})}));
  EXPECT_EQ(result.agreed, 3u);
  const auto imports = ks().callsOf("NCryptImportKey");
  std::vector<std::wstring> types;
  for (const auto& import : imports) types.push_back(*import.text);
  // Vectors 1 and 2 share the first private key and import a peer each, even though the peers are
  // the same bytes. Scalar 02 then brings the second private key and a peer of its own.
  EXPECT_EQ(types, (std::vector<std::wstring>{L"ECCPRIVATEBLOB", L"ECCPUBLICBLOB", L"ECCPUBLICBLOB", L"ECCPRIVATEBLOB",
                                              L"ECCPUBLICBLOB"}));
  expectEverythingReleased();
}

#if !defined(_WIN32)
// The heap is glibc's to count.
// Reading a large file keeps what its vectors need and little more: the
// largest file there may be, of the smallest vectors a family reads, costs
// a few times its text.
TEST_F(VectorsTest, ReadingCostsAFewTimesTheText) {
  std::string text = "{\"schema\": \"ecdsa_p1363_verify_schema_v1\", \"testGroups\": [{\"sha\": \"SHA-256\", "
                     "\"publicKey\": {\"curve\": \"secp256r1\", \"wx\": \"01\", \"wy\": \"02\"}, \"tests\": [";
  // Leaves room for what is added after the check: the loop may overshoot by one vector, of about
  // 100 bytes, and the closing brackets come on top. The text must stay within the limit, or the
  // reader would refuse it for its size.
  const std::size_t room = vectors::kMaxFileBytes - 256;
  for (std::uint64_t id = 1; text.size() < room; ++id) {
    text += (id == 1 ? "" : ",") + std::string("{\"tcId\":") + std::to_string(id) +
            ",\"result\":\"valid\",\"msg\":\"\",\"sig\":\"\",\"flags\":[1,2,3,4,5,6,7,8,9,10,11,12],\"comment\":\"\"}";
  }
  text += "]}]}";
  ASSERT_LE(text.size(), vectors::kMaxFileBytes);
  vectors::VectorFile file;
  std::string error;
  // Measured when the text has already been built, so the difference holds what the reader keeps
  // and not the text itself.
  const std::size_t before = heapInUse();
  ASSERT_TRUE(vectors::readVectorFile(text, file, error)) << error;
  const std::size_t kept = heapInUse() - before;
  EXPECT_GT(file.vectorCount(), 100000u);
  // A vector takes about 100 bytes of text, so some 200 bytes may be kept for each of them. The
  // flags and the comment, which make up much of the text, leave little room for a reader that
  // stores them too. Where heapInUse gives 0, the difference is 0 and this check holds by itself.
  EXPECT_LT(kept, 2 * text.size()) << kept << " bytes kept of a text of " << text.size();
}
#endif

// TempDirectory is a fresh directory for one test, removed afterwards.
class TempDirectory {
 public:
  TempDirectory() {
    // Test processes run side by side: a name none of them picks twice.
    std::random_device random;
    // create_directory gives false when the name is already there, and another one is then picked.
    // The directory is thus one that this object made itself, which matters because the destructor
    // removes it with all it holds.
    do {
      path_ = std::filesystem::temp_directory_path() /
              ("varnok-vectors-" + std::to_string(random()) + std::to_string(random()));
    } while (!std::filesystem::create_directory(path_));
  }
  ~TempDirectory() {
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal, as a destructor must
    // not. A directory that cannot be removed does not fail the test.
    std::filesystem::remove_all(path_, ignored);
  }
  std::wstring write(const std::string& name, const std::string& text) const {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the path is returned and a reader opens it. Binary mode keeps the bytes as they are
    // given.
    std::ofstream(path_ / name, std::ios::binary) << text;
    return (path_ / name).wstring();
  }

 private:
  std::filesystem::path path_;
};

// The item's lines: one per file, a file that cannot be read among others,
// and at most 20 disagreements a file unless extended results are on.
TEST_F(VectorsTest, TheItemsLines) {
  TempDirectory directory;
  std::vector<std::string> tests;
  // The fake accepts signatures by default, so all 25 invalid vectors disagree, five more than are
  // shown without -r.
  for (int i = 1; i <= 25; ++i) tests.push_back(signature(i, "invalid"));
  const std::vector<std::wstring> files = {
      directory.write("a_test.json", "{"),
      directory.write("b_test.json", file("ecdsa_p1363_verify_schema_v1", {ecdsaGroup(tests)})),
      directory.write("c_test.json",
                      file("rsassa_pkcs1_verify_schema_v1",
                           {group("\"sha\": \"SHA-224\", " + rsaPublic(), {signature(1, "valid")})})),
  };
  std::string disagreements;
  for (int i = 1; i <= 25; ++i) {
    disagreements += " E: b_test.json: tcId " + std::to_string(i) + ", expected invalid: accepted\n";
  }
  const std::string head = "TEST - Conformance vectors:\n";
  const std::string lines = " b_test.json: 0 agreed, 25 disagreed, 0 not supported, 0 not applicable\n"
                            " c_test.json: 0 agreed, 0 disagreed, 0 not supported, 1 not applicable\n";
  for (bool results : {false, true}) {
    SCOPED_TRACE(results ? "with -r" : "without -r");
    // The old capture is destroyed before the new one is made. With the assignment alone the new
    // one would be constructed first, and the old one would end while the new one was already at
    // work.
    capture_.reset();
    capture_ = std::make_unique<varnok::console::Capture>();
    ks().reset();
    varnok::runOptions.results = results;
    std::vector<std::string> sunk;
    // The sink gets the result of each file in the order of the list, the unreadable one included,
    // so that a report can account for it.
    vectors::runVectorsItem(kProvider, files, [&sunk](const FileResult& r) { sunk.push_back(r.file); });
    EXPECT_EQ(sunk, (std::vector<std::string>{"a_test.json", "b_test.json", "c_test.json"}));
    const std::string notApplicable =
        results ? " I: RSA 512, SHA-224, PKCS#1: not applicable: the hash SHA-224 is none of SHA-1, SHA-256, SHA-384 "
                  "and SHA-512\n"
                : "";
    // The lines of the two streams, in the order written.
    EXPECT_EQ(out(), head + lines + notApplicable + "DONE\n\n");
    // Without -r the expected text is cut where tcId 21 begins, which leaves 20 lines, and one
    // line gives the number of the rest: 25 - 20 = 5.
    const std::string shown =
        results ? disagreements
                : disagreements.substr(0, disagreements.find(" E: b_test.json: tcId 21,")) +
                      " E: 5 more disagreements; -r shows them all.\n";
    // What the JSON parser says after "not JSON" is left open. From the second line on, the error
    // output is compared in full.
    EXPECT_EQ(err().substr(0, std::string(" E: a_test.json: not JSON").size()), " E: a_test.json: not JSON");
    EXPECT_EQ(err().substr(err().find('\n') + 1), shown);
    expectEverythingReleased();
  }
}

#if !defined(_WIN32)
// FIFOs and file names as bytes are POSIX's.
// A directory of what a checkout may hold: a file of a schema not run (one
// line under -r, no failure), a name that is not UTF-8 (found and read as
// its bytes), and names of vector files that are no files to read: a link
// that loops, a link to nothing, a FIFO (never opened: it would block), a
// directory. Each of those is named as what it is. A PATH that is one of
// them is refused as what it is.
TEST_F(VectorsTest, WhatADirectoryMayHold) {
  namespace fs = std::filesystem;
  TempDirectory directory;
  const fs::path root = fs::path(directory.write("a_test.json", file("xdh_test_schema_v1", {group("\"curve\": \"x\"", {signature(1, "valid")})}))).parent_path();
  const std::string bytes = "b_\xff\xfe_test.json";  // not UTF-8
  // Written directly and not with write(), which would also turn the path into a wide string:
  // these two bytes are not valid UTF-8. In the output below each of them is shown as one
  // replacement character.
  std::ofstream(root / bytes, std::ios::binary) << file("ecdsa_p1363_verify_schema_v1", {ecdsaGroup({signature(1, "valid")})});
  // The target is relative to the link's own directory, so the link points to itself.
  fs::create_symlink("c_test.json", root / "c_test.json");
  fs::create_symlink("nowhere", root / "d_test.json");
  ASSERT_EQ(mkfifo((root / "e_test.json").c_str(), 0600), 0);
  fs::create_directory(root / "f_test.json");
  std::vector<std::wstring> files;
  std::string error;
  ASSERT_TRUE(vectors::findVectorFiles(root.wstring(), files, error)) << error;
  // All six names are found, also those that cannot be read. They are sorted out when the files
  // are run, so that each gets its line instead of being passed over.
  ASSERT_EQ(files.size(), 6u);
  for (bool results : {false, true}) {
    SCOPED_TRACE(results ? "with -r" : "without -r");
    capture_.reset();
    capture_ = std::make_unique<varnok::console::Capture>();
    ks().reset();
    varnok::runOptions.results = results;
    std::vector<FileResult> sunk;
    vectors::runVectorsItem(kProvider, files, [&sunk](const FileResult& r) { sunk.push_back(r); });
    ASSERT_EQ(sunk.size(), 6u);
    EXPECT_FALSE(sunk[0].failed());
    EXPECT_EQ(sunk[0].schemaNotRun, "xdh_test_schema_v1");
    EXPECT_EQ(sunk[1].agreed, 1u);
    // Without -r the file of a schema not run leaves no trace in the output, not even a line of
    // zeros. The four names that cannot be read go to the error output, and the item still ends
    // with DONE.
    EXPECT_EQ(out(), std::string("TEST - Conformance vectors:\n") +
                         (results ? " I: a_test.json: not applicable: the schema xdh_test_schema_v1 is not one that "
                                    "Varnok runs (1 vector)\n"
                                  : "") +
                         " b_\xEF\xBF\xBD\xEF\xBF\xBD_test.json: 1 agreed, 0 disagreed, 0 not supported, 0 not "
                         "applicable\nDONE\n\n");
    EXPECT_EQ(err(), " E: c_test.json: a symbolic link that loops, not a file.\n"
                     " E: d_test.json: a symbolic link to nothing ('nowhere'), not a file.\n"
                     " E: e_test.json: a FIFO, not a file.\n"
                     " E: f_test.json: a directory, not a file.\n");
  }
  // The directory f_test.json is not in this table, since a directory is a proper PATH.
  // g_test.json was not created, and so covers a path that is not there at all, as opposed to a
  // link that leads to nothing.
  const struct {
    const char* name;
    std::string error;
  } paths[] = {
      {"c_test.json", "is a symbolic link that loops, neither a directory nor a file."},
      {"d_test.json", "is a symbolic link to nothing ('nowhere'), neither a directory nor a file."},
      {"e_test.json", "is a FIFO, neither a directory nor a file."},
      {"g_test.json", "does not exist."},
  };
  for (const auto& path : paths) {
    const fs::path given = root / path.name;
    EXPECT_FALSE(vectors::findVectorFiles(given.wstring(), files, error));
    EXPECT_EQ(error, "--vectors=PATH: '" + given.string() + "' " + path.error);
  }
  // The file whose name is not UTF-8, given as PATH by its bytes.
  EXPECT_TRUE(vectors::findVectorFiles(base::fromUtf8Lossless((root / bytes).string()), files, error)) << error;
}
#endif

// A stop request ends the run after the vector under way; the key is freed
// all the same, the file says it was cut short, and the item is not done.
TEST_F(VectorsTest, AStopRequestEndsTheRunSoon) {
  TempDirectory directory;
  const std::string text = file("ecdsa_p1363_verify_schema_v1",
                                {ecdsaGroup({signature(1, "valid"), signature(2, "valid"), signature(3, "valid")})});
  const std::vector<std::wstring> files = {directory.write("a_test.json", text), directory.write("b_test.json", text)};
  int verified = 0;
  // The responder sees the calls of every function, and the counter goes up for verifications
  // alone. The stop is requested from within the second verification, which still gets its answer,
  // so that vector counts and the third is not begun.
  ks().setResponder([&verified](const std::string& function) {
    if (function == "NCryptVerifySignature" && ++verified == 2) base::requestStop(15);
    return fake::Reply();
  });
  std::vector<FileResult> sunk;
  vectors::runVectorsItem(kProvider, files, [&sunk](const FileResult& r) { sunk.push_back(r); });
  // Cleared before the first ASSERT, which would leave the test when it fails: a request still
  // standing would cut short the runs of later tests in the same process.
  base::clearStopRequest();
  // The second file does not reach the sink at all, while the first one does with what it has: 2
  // of its 3 vectors, marked as cut short.
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_TRUE(sunk[0].cutShort);
  EXPECT_EQ(sunk[0].agreed, 2u);
  EXPECT_EQ(verified, 2);
  EXPECT_EQ(out(), "TEST - Conformance vectors:\n a_test.json: 2 agreed, 0 disagreed, 0 not supported, 0 not applicable; "
                   "cut short\n");
  expectEverythingReleased();
}

}  // namespace
