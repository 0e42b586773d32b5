// The store's verdict on an RSA modulus: one deterministic rule for public
// and private blobs, so that the same numbers are taken, or refused, on every
// import and whichever blob carries them (keystore/common/blobs.cpp: trial
// division by the odd primes below 2^16, then Miller-Rabin with fixed bases
// and FIPS 186-4's factor check; odd e with 1 < e < n; the announced length
// checked before any number is read).
//
// The numbers below were made for these cases with Python (random primes by
// Miller-Rabin; the Carmichael number by Chernick's form with all three
// factors prime). The first modulus that fuzz_import_key found, 2143 times a
// composite, was taken on most imports and refused on some before, as
// OpenSSL's check tests with random bases; it is no RSA modulus at all.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keystore.h"
#include "store_support.h"

namespace {

using namespace keystore;
using store_testing::Bytes;
using store_testing::StoreTest;

// two_primes
const char k_two_primes_n[] =
    "ebd0ac511895a07cf4c0891b7482d9ce3f029c77d0812887e0e0fc500a19a8311aebdcb3668ae42aa3a38b09c06fb0dc"
    "d5bfd0bace5c504e33751e4b6a45064a2a2d68833ff23f3178ac2973042aa04b505758fc49501d68c3e48c81864e3b58"
    "3495eb9927225762c9a4e37bfd879e3bf87495af59ce8379367a5d6e1114888d";
const char k_two_primes_p[] =
    "f3770e41f888e70941e304cb259007e622e36904a3a8d2bebdeaf41253057516b34df9f1a98a34d09a4399f9866fd5e4"
    "f4aa5c2d4573a1a7c35e33788263fa6d";
const char k_two_primes_q[] =
    "f7f4c9f9996d2dd05d830e4ebaf57e673cca457b4b0b0fc2df6b3990cc7d065925b761555abb7b91ebb11afe2eda0acc"
    "aef5880fcc9cb56ba68af52d77bdf2a1";
// factor_65521
const char k_factor_65521_n[] =
    "ff5f7cfb72f9856dfa8112520546d029cb6bb949b88d773935ebfbb46a0757eed9484e8c6ecf27480548126af6ae4404"
    "7dc6b28315cd6c786dcb8e654acc02f87614a0a86ea93b64d32ad960103b22e5c2d9a0c2b1e722e8d37d28c74050ad48"
    "da8e7468ad481695e22f8ad7db55fcdbd664481bee72813f9007926998f29bb5";
const char k_factor_65521_p[] =
    "fff1";
const char k_factor_65521_q[] =
    "ff6e747445c99c3e2225127e1aaa60256d9d257eeafd3c0fbad7ee5b61620cad97742e5b26266387da3ddc0adb511dc5"
    "3c553b8192650063739f54bb41c4dd8170aa3aa1de253f938cd019918fc28f4c284ffd728b9d51209465dabf1182b3f1"
    "65b369ebe21a5620ee1d7e9245e815751840b3e678f3978570d92f235c05";
// three_primes
const char k_three_primes_n[] =
    "b23aae33c24eb3e69681c84f19d1dd3e91ce3ee794a82c32f7093bd686e17e96c151168abdab8cd9cc1e4cb20d7f3b7a"
    "99eb08456ffd80f2b266b39080d2c1230189884867c08f17b2f1c54076b72814541641c22139d416fdae7934d8e6598c"
    "3b51784f6b5d699e8e09238523756c3e63193227ff98e961f6498e859d3059fd";
const char k_three_primes_p[] =
    "1d4a4db39d708caed8ad284a0267b5bb243b04269df4a86b833674d1e30637f9ad9cb771e3e9209cf263ab";
const char k_three_primes_q[] =
    "0615be388f71217b1320e8fdf2d2b8c75713275fde60e28795619bb48347aec54616ab42989daeafcc2ca0d527cbefdf"
    "a81d6a68aecd5f2e4a7b63a5c3849f465ee21188010882972233cf93d2bcf377a5a543c690f7";
// carmichael
const char k_carmichael_n[] =
    "a59bb798f9b9adfcb98c9d1ed22906b815361eedcfa140698fdff1a299acd93a49768c69ebb5015adb710bb3317487e1"
    "8271ea8b8b266392423b7fb816e208d1";
const char k_carmichael_p[] =
    "0305a8fef4bca7df52cccb3247270ac653fa2ca2e159";
const char k_carmichael_q[] =
    "36cc8413899e9fcbfa9dc57fd82f7e0cef31702ab51664e9fdf12fc2cef0b2821bea8ce6cd21b439953c39";
// fuzzed: 2143 times a composite with no prime factor below 752
const char k_fuzzed_n[] =
    "bf64771f2553c8c3d3e52956e4fa7bdfe499d9f24120066aff10b10109a2d8842e36e9941be75f09e155e92b060fb867"
    "4673d2e68dec403b6cfe7273612d666163746f72321ef26db4a203d50a76188f1d8a8768b2af19670000000000000000"
    "1d5e2b4e6e4544a8047f0000000000801d5e2b4e6e4544a8047fcc29712c1fb7";
const char k_prime_n[] =
    "c28ba08ea832e3ecf70956765d47b4765f936ecf2ade691c5fda938f552cf92dfac9ebb40505e252b682695a7c7b6f19"
    "b8a37e9042b868a14bedf9efc1c1f853d0369dc2abdff92270ff19aa1508b56a6ac385bca0c0cff031a12bd1c6eb5065"
    "d3187bb0a0c59ff9353c541f0be69ab8a1689c499aa26b7310d0ce514df54017";
const char k_square_n[] =
    "e2e728a095e022dcb90b43dcefb594c2928b0f264c14fddd62efcb97d89383b14cb12678f9b8f7dd39df16580bf5907e"
    "843e31ed8c735fecc2a24ddf6a458e36a046dca665b8544aae1d444b030a90b84e5c419e3e1c4f8e8c7b1d0602522433"
    "181bd5eb019bc2e7ef47d8f9723c397a7dbdd648c6643a7ac03ab3771549fb01";

Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

DWORD bitsOf(const Bytes& number) {
  DWORD bits = static_cast<DWORD>(number.size() * 8);
  for (unsigned top = number.empty() ? 0u : number[0]; bits > 0 && (top & 0x80u) == 0; top <<= 1) --bits;
  return bits;
}

// rsaBlob builds an RSA blob: "RSAPUBLICBLOB" when p and q are empty,
// "RSAPRIVATEBLOB" otherwise. bitLength 0 announces n's own length.
Bytes rsaBlob(const Bytes& e, const Bytes& n, const Bytes& p = {}, const Bytes& q = {}, DWORD bitLength = 0) {
  Bytes blob;
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  put(p.empty() ? 0x31415352 : 0x32415352);  // "RSA1", "RSA2"
  put(bitLength != 0 ? bitLength : bitsOf(n));
  put(static_cast<std::uint32_t>(e.size()));
  put(static_cast<std::uint32_t>(n.size()));
  put(static_cast<std::uint32_t>(p.size()));
  put(static_cast<std::uint32_t>(q.size()));
  for (const Bytes* part : {&e, &n, &p, &q}) blob.insert(blob.end(), part->begin(), part->end());
  return blob;
}

const Bytes kE = {0x01, 0x00, 0x01};

class VerdictTest : public StoreTest {
 protected:
  // expectVerdict imports the blob attempts times and expects status each time.
  void expectVerdict(const Bytes& blob, SECURITY_STATUS status, int attempts) {
    const bool isPrivate = blob[0] == 0x52 && blob[3] == 0x32;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      NCRYPT_KEY_HANDLE key = 0;
      Bytes bytes(blob);
      ASSERT_EQ(NCryptImportKey(provider(), 0, isPrivate ? BCRYPT_RSAPRIVATE_BLOB : BCRYPT_RSAPUBLIC_BLOB, nullptr,
                                &key, bytes.data(), static_cast<DWORD>(bytes.size()), 0),
                status)
          << "attempt " << attempt;
      if (status == ERROR_SUCCESS) {
        EXPECT_EQ(NCryptFreeObject(key), ERROR_SUCCESS);
      } else {
        EXPECT_EQ(key, 0u);
      }
    }
  }
};

// Moduli, each with its factors where a private blob can carry them: the
// public and the private blob get the same verdict, on every import.
TEST_F(VerdictTest, OneVerdictPerModulusWhicheverBlobCarriesIt) {
  const struct {
    const char* what;
    const char* n;
    const char* p;  // null: no private blob
    const char* q;
    SECURITY_STATUS status;
  } cases[] = {
      {"two primes of 512 bits", k_two_primes_n, k_two_primes_p, k_two_primes_q, ERROR_SUCCESS},
      {"three primes of 341 and 342 bits", k_three_primes_n, nullptr, nullptr, ERROR_SUCCESS},
      {"2143 times a composite", k_fuzzed_n, nullptr, nullptr, NTE_BAD_DATA},
      {"65521, the largest prime below 2^16, times a prime", k_factor_65521_n, k_factor_65521_p, k_factor_65521_q,
       NTE_BAD_DATA},
      {"a prime", k_prime_n, nullptr, nullptr, NTE_BAD_DATA},
      {"the square of a prime", k_square_n, nullptr, nullptr, NTE_BAD_DATA},
      {"a Carmichael number", k_carmichael_n, nullptr, nullptr, NTE_BAD_DATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes n = fromHex(c.n);
    // One import in twelve or so answered otherwise before: 16 imports
    // catch most of that, the fixed rule never answers otherwise.
    expectVerdict(rsaBlob(kE, n), c.status, 16);
    if (c.p != nullptr) expectVerdict(rsaBlob(kE, n, fromHex(c.p), fromHex(c.q)), c.status, 2);
  }
}

// The exponent: odd, 1 < e < n.
TEST_F(VerdictTest, ThePublicExponentIsOddAndBetweenOneAndTheModulus) {
  const Bytes n = fromHex(k_two_primes_n);
  Bytes nMinusTwo = n;
  nMinusTwo.back() = static_cast<unsigned char>(nMinusTwo.back() - 2);  // n ends in 0x8d: no borrow
  Bytes nPlusTwo = n;
  nPlusTwo.back() = static_cast<unsigned char>(nPlusTwo.back() + 2);
  const struct {
    const char* what;
    Bytes e;
    SECURITY_STATUS status;
  } cases[] = {
      {"3", {0x03}, ERROR_SUCCESS},
      {"n - 2", nMinusTwo, ERROR_SUCCESS},
      {"1", {0x01}, NTE_BAD_DATA},
      {"even", {0x01, 0x00, 0x00}, NTE_BAD_DATA},
      {"n itself", n, NTE_BAD_DATA},
      {"n + 2", nPlusTwo, NTE_BAD_DATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectVerdict(rsaBlob(c.e, n), c.status, 1);
    // A private blob of a sound e may still be refused for a reason of its
    // own (no private exponent when e shares a factor with p - 1 or q - 1);
    // one of an unsound e never passes.
    if (c.status != ERROR_SUCCESS) {
      expectVerdict(rsaBlob(c.e, n, fromHex(k_two_primes_p), fromHex(k_two_primes_q)), c.status, 1);
    }
  }
}

// Lengths: the announced length against the supported range (512 to 16384
// bits) before the numbers are read, then n against the announced length.
TEST_F(VerdictTest, TheAnnouncedLengthIsCheckedFirst) {
  const Bytes n = fromHex(k_two_primes_n);
  Bytes even = n;
  even.back() ^= 0x01;
  Bytes below(64, 0xff);  // 512 bits
  below[0] = 0x7f;        // 511
  Bytes above(2049, 0x00);  // 16385 bits: 1, then zeros, then 1
  above.front() = 0x01;
  above.back() = 0x01;
  const struct {
    const char* what;
    Bytes blob;
    SECURITY_STATUS status;
  } cases[] = {
      {"an even modulus", rsaBlob(kE, even), NTE_BAD_DATA},
      {"511 bits", rsaBlob(kE, below), NTE_NOT_SUPPORTED},
      {"16385 bits", rsaBlob(kE, above), NTE_NOT_SUPPORTED},
      {"16385 bits, private", rsaBlob(kE, above, Bytes(1025, 0x01), Bytes(1025, 0x01)), NTE_NOT_SUPPORTED},
      {"announced one bit short of n", rsaBlob(kE, n, {}, {}, 1023), NTE_BAD_DATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectVerdict(c.blob, c.status, 1);
  }
}

// A key that the store made: its private blob imports, and so does the
// public blob of the imported key.
TEST_F(VerdictTest, AKeysPublicBlobIsTakenWhenItsPrivateBlobIs) {
  const NCRYPT_KEY_HANDLE made = rsa2048(NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG);
  const Bytes priv = exportBlob(made, BCRYPT_RSAPRIVATE_BLOB);
  const Bytes pub = exportBlob(made, BCRYPT_RSAPUBLIC_BLOB);
  NCryptFreeObject(made);
  expectVerdict(priv, ERROR_SUCCESS, 1);
  expectVerdict(pub, ERROR_SUCCESS, 4);
}

// A private key's numbers must be one key: n = p q, d e = 1 modulo
// lambda(n), the CRT values of d, p and q, and a private operation that the
// public one undoes. Each case spoils one number of a full private blob that
// the store made (the blob's layout: e, n, p, q, dP, dQ, qInv, d); the last
// gives three primes with a composite "prime", which only the private
// operation shows (the modulus alone is sound, as above).
TEST_F(VerdictTest, APrivateKeysNumbersMustBeOneKey) {
  const NCRYPT_KEY_HANDLE made = rsa2048(NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG);
  const Bytes full = exportBlob(made, BCRYPT_RSAFULLPRIVATE_BLOB);
  NCryptFreeObject(made);
  auto le32 = [&full](std::size_t at) {
    return static_cast<std::size_t>(full[at] | full[at + 1] << 8 | full[at + 2] << 16 | full[at + 3] << 24);
  };
  const std::size_t cbExp = le32(8), cbModulus = le32(12), cbPrime1 = le32(16), cbPrime2 = le32(20);
  const std::size_t p = 24 + cbExp + cbModulus, q = p + cbPrime1, dP = q + cbPrime2, dQ = dP + cbPrime1,
                    qInv = dQ + cbPrime2, d = qInv + cbPrime1;
  auto spoiled = [&full](std::size_t lastByte) {
    Bytes copy = full;
    copy[lastByte] ^= 0x02;  // stays odd where it was
    return copy;
  };
  Bytes swapped = full;  // p and q change places, the CRT values stay
  std::copy(full.begin() + static_cast<long>(q), full.begin() + static_cast<long>(q + cbPrime2),
            swapped.begin() + static_cast<long>(p));
  std::copy(full.begin() + static_cast<long>(p), full.begin() + static_cast<long>(p + cbPrime1),
            swapped.begin() + static_cast<long>(p + cbPrime2));
  const struct {
    const char* what;
    Bytes blob;
    SECURITY_STATUS status;
  } cases[] = {
      {"as made", full, ERROR_SUCCESS},
      {"d", spoiled(d + cbModulus - 1), NTE_BAD_DATA},
      {"d mod (p - 1)", spoiled(dP + cbPrime1 - 1), NTE_BAD_DATA},
      {"d mod (q - 1)", spoiled(dQ + cbPrime2 - 1), NTE_BAD_DATA},
      {"q^-1 mod p", spoiled(qInv + cbPrime1 - 1), NTE_BAD_DATA},
      {"p and q swapped", cbPrime1 == cbPrime2 ? swapped : full, cbPrime1 == cbPrime2 ? NTE_BAD_DATA : ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NCRYPT_KEY_HANDLE key = 0;
    Bytes bytes(c.blob);
    EXPECT_EQ(NCryptImportKey(provider(), 0, BCRYPT_RSAFULLPRIVATE_BLOB, nullptr, &key, bytes.data(),
                              static_cast<DWORD>(bytes.size()), 0),
              c.status);
    if (key != 0) NCryptFreeObject(key);
  }
  SCOPED_TRACE("a composite prime");
  expectVerdict(rsaBlob(kE, fromHex(k_three_primes_n), fromHex(k_three_primes_p), fromHex(k_three_primes_q)),
                NTE_BAD_DATA, 1);
}

}  // namespace
