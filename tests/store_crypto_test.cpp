// Tests of the store's blobs, cryptographic operations and key enumeration,
// through the seam's functions.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keystore.h"
#include "interop_support.h"
#include "store_support.h"

namespace {

using namespace keystore;
using store_testing::Bytes;
using store_testing::setDword;
using store_testing::StoreTest;

// Exercises the key store through its NCrypt-style functions: blob export and import, encryption,
// signatures, secret agreement and key enumeration. A typical test takes handles from the fixture
// or from an imported blob, runs a table of calls against them and compares the exact status
// codes, so which error is returned is part of the contract and not just that one is. Exported
// blobs carry data from one step to the next: they are checked field by field, spoiled and
// imported again, or used to compute an expected secret. Settings such as length, export policy
// and DH parameters go in before a key is finalized, and blobs or signatures are taken before
// their key is deleted.
DWORD le32(const Bytes& b, std::size_t at) {
  return static_cast<DWORD>(b[at]) | static_cast<DWORD>(b[at + 1]) << 8 | static_cast<DWORD>(b[at + 2]) << 16 |
         static_cast<DWORD>(b[at + 3]) << 24;
}

// Writes v with its lowest byte first and grows the buffer with zeros when the field lies past its
// end. A blob can therefore be built from an empty vector: writing at 0 and then at 4 gives an
// 8-byte header. The value 0x324B4345 is stored as the bytes 45 43 4B 32, which read "ECK2".
void putLe32(Bytes& b, std::size_t at, DWORD v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Takes the blob by value because NCryptImportKey wants a pointer to non-const bytes; the caller's
// blob, often one row of a const table, stays as it was. The provider is an argument since this is
// a free function without access to the fixture. With no parameter list the key has no name, and
// flags is where a test asks to leave it unfinalized.
SECURITY_STATUS import(NCRYPT_PROV_HANDLE provider, const wchar_t* type, Bytes blob, NCRYPT_KEY_HANDLE* key,
                       NCryptBufferDesc* parameters = nullptr, DWORD flags = 0) {
  return NCryptImportKey(provider, 0, type, parameters, key, blob.data(), static_cast<DWORD>(blob.size()), flags);
}

// The 16-byte "hash" the signature test signs with PKCS#1 and MD5.
const unsigned char kHash[16] = {0x02, 0x03, 0x05, 0x06, 0x08};

// --- Blobs -------------------------------------------------------------------

// The platform's RSA blob sizes: 2048 bits with exponent 65537 give 283, 539
// and 1179 bytes; 1024 bits 155, 283 and 603.
TEST_F(StoreTest, RsaBlobLayouts) {
  const NCRYPT_KEY_HANDLE k2048 = rsa2048(NCRYPT_ALLOW_EXPORT_FLAG | NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG);
  // This key gets the plaintext export flag alone and must still give both private blob types, so
  // that flag is enough without NCRYPT_ALLOW_EXPORT_FLAG.
  const NCRYPT_KEY_HANDLE k1024 = create(L"RSA", nullptr, 1024, NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG);
  // The sizes are sums of the parts. For 2048 bits the public blob is 24 (header) + 3 (exponent) +
  // 256 (modulus) = 283; the private blob adds two primes of 128 for 539; the full one adds dP, dQ
  // and qInv of 128 each and d of 256 for 1179. A public blob carries no primes, hence cbPrime 0.
  const struct {
    NCRYPT_KEY_HANDLE key;
    const wchar_t* type;
    std::size_t size;
    DWORD magic, bits, cbPrime;
  } cases[] = {
      {k2048, BCRYPT_RSAPUBLIC_BLOB, 283, 0x31415352, 2048, 0},
      {k2048, BCRYPT_RSAPRIVATE_BLOB, 539, 0x32415352, 2048, 128},
      {k2048, BCRYPT_RSAFULLPRIVATE_BLOB, 1179, 0x33415352, 2048, 128},
      {k1024, BCRYPT_RSAPUBLIC_BLOB, 155, 0x31415352, 1024, 0},
      {k1024, BCRYPT_RSAPRIVATE_BLOB, 283, 0x32415352, 1024, 64},
      {k1024, BCRYPT_RSAFULLPRIVATE_BLOB, 603, 0x33415352, 1024, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes blob = exportBlob(c.key, c.type);
    // This must stop the test on a mismatch: the reads below index the blob without any bounds
    // check.
    ASSERT_EQ(blob.size(), c.size);
    EXPECT_EQ(le32(blob, 0), c.magic);
    EXPECT_EQ(le32(blob, 4), c.bits);
    EXPECT_EQ(le32(blob, 8), 3u);
    EXPECT_EQ(le32(blob, 12), c.bits / 8);
    EXPECT_EQ(le32(blob, 16), c.cbPrime);
    EXPECT_EQ(le32(blob, 20), c.cbPrime);
    // The exponent follows the 24-byte header directly. Its bytes read the same from both ends, so
    // this check says nothing of the byte order; the top bit of the modulus at offset 27 is what
    // shows that.
    EXPECT_EQ(Bytes(blob.begin() + 24, blob.begin() + 27), (Bytes{0x01, 0x00, 0x01}));
    EXPECT_NE(blob[27] & 0x80, 0);  // the modulus fills its bytes, big-endian
  }
  // A buffer one byte short, and a size query.
  Bytes blob(282);
  DWORD size = 0;
  EXPECT_EQ(NCryptExportKey(k2048, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, blob.data(), 282, &size, 0),
            NTE_BUFFER_TOO_SMALL);
  // A null output buffer turns the call into a size query: it succeeds and reports the 283 bytes
  // needed, where the call above, with a real buffer of 282, fails.
  EXPECT_EQ(NCryptExportKey(k2048, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, nullptr, 0, &size, 0), ERROR_SUCCESS);
  EXPECT_EQ(size, 283u);
  NCryptFreeObject(k2048);
  NCryptFreeObject(k1024);
}

TEST_F(StoreTest, ExportFollowsThePolicyAndTheKeysFamily) {
  const NCRYPT_KEY_HANDLE rsa = rsa2048();
  // This key may be exported but not in plaintext, which separates the two policy bits: the
  // private blob, which is plaintext, must still be refused.
  const NCRYPT_KEY_HANDLE exportOnly = create(L"ECDH_P256", nullptr, 0, NCRYPT_ALLOW_EXPORT_FLAG);
  Bytes out(2048);
  DWORD size = 0;
  // The output buffer of 2048 bytes is larger than the largest RSA blob of this key (1179 bytes),
  // so no row can fail for lack of room. A blob type of another key family gives NTE_BAD_TYPE,
  // while a type that fits the key but is barred by its policy, or one the store does not offer,
  // gives NTE_NOT_SUPPORTED.
  const struct {
    NCRYPT_KEY_HANDLE key;
    const wchar_t* type;
    DWORD flags;
    SECURITY_STATUS status;
  } cases[] = {
      {rsa, BCRYPT_RSAPUBLIC_BLOB, 0, ERROR_SUCCESS},  // public blobs always
      {rsa, BCRYPT_RSAPRIVATE_BLOB, 0, NTE_NOT_SUPPORTED},
      {rsa, BCRYPT_RSAFULLPRIVATE_BLOB, 0, NTE_NOT_SUPPORTED},
      {rsa, BCRYPT_ECCPUBLIC_BLOB, 0, NTE_BAD_TYPE},
      {rsa, L"PKCS8_PRIVATEKEY", 0, NTE_NOT_SUPPORTED},
      {rsa, BCRYPT_RSAPUBLIC_BLOB, 0x1, NTE_BAD_FLAGS},
      {exportOnly, BCRYPT_ECCPUBLIC_BLOB, 0, ERROR_SUCCESS},
      {exportOnly, BCRYPT_ECCPRIVATE_BLOB, 0, NTE_NOT_SUPPORTED},  // plaintext export not allowed
      {exportOnly, BCRYPT_RSAPUBLIC_BLOB, 0, NTE_BAD_TYPE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(NCryptExportKey(c.key, 0, c.type, nullptr, out.data(), 2048, &size, c.flags), c.status);
  }
  // The second argument names a key to wrap the exported blob with. The store refuses it even for
  // a public blob, which the same key exports freely when that argument is 0.
  EXPECT_EQ(NCryptExportKey(rsa, exportOnly, BCRYPT_RSAPUBLIC_BLOB, nullptr, out.data(), 2048, &size, 0),
            NTE_NOT_SUPPORTED);
  NCryptFreeObject(rsa);
  NCryptFreeObject(exportOnly);
}

// Import checks every header field against the data: a wrong magic gives
// NTE_INVALID_PARAMETER; a length or size field that doesn't match,
// NTE_BAD_DATA.
TEST_F(StoreTest, ImportRefusesMalformedRsaBlobs) {
  // 512 bits is the shortest RSA length the store supports. It keeps key generation quick, and it
  // lets a BitLength of 511 fall just outside the range in the table below.
  const NCRYPT_KEY_HANDLE source = create(L"RSA", nullptr, 512, NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG);
  const Bytes pub = exportBlob(source, BCRYPT_RSAPUBLIC_BLOB);
  const Bytes priv = exportBlob(source, BCRYPT_RSAPRIVATE_BLOB);
  ASSERT_EQ(pub.size(), 24u + 3 + 64);
  // Works on its own copy, so pub and priv stay intact for the other rows, and calls can be nested
  // to change two fields of one blob.
  auto with = [](Bytes b, std::size_t at, DWORD v) {
    putLe32(b, at, v);
    return b;
  };
  Bytes longer = pub;
  longer.push_back(0);
  // The private blob ends with q, so its last byte is q's lowest. Flipping bit 1 moves q by 2 and
  // leaves it odd and of the same size, so neither the length fields nor a test for evenness can
  // be what refuses it.
  Bytes notProduct = priv;
  notProduct.back() ^= 0x02;  // q changed: p * q is no longer n
  // Each bad row starts from a blob that imports and changes as little as it can. The huge sizes
  // probe sums that could wrap in 32 bits: 0xFFFFFFF0 counts as -16 there. In the "cbModulus huge"
  // row the two fields agree with each other, as 0x1FFFFFFF * 8 = 0xFFFFFFF8, so only a comparison
  // with the real size of the data can expose them. That row expects NTE_BAD_DATA and not
  // NTE_NOT_SUPPORTED, so the sizes must be checked before the supported range.
  const struct {
    const char* what;
    const wchar_t* type;
    Bytes blob;
    SECURITY_STATUS status;
  } cases[] = {
      {"public blob", BCRYPT_RSAPUBLIC_BLOB, pub, ERROR_SUCCESS},
      {"private blob", BCRYPT_RSAPRIVATE_BLOB, priv, ERROR_SUCCESS},
      {"private magic as public", BCRYPT_RSAPUBLIC_BLOB, priv, NTE_INVALID_PARAMETER},
      {"public magic as private", BCRYPT_RSAPRIVATE_BLOB, pub, NTE_INVALID_PARAMETER},
      {"magic RSA3 as public", BCRYPT_RSAPUBLIC_BLOB, with(pub, 0, 0x33415352), NTE_INVALID_PARAMETER},
      {"one byte short", BCRYPT_RSAPUBLIC_BLOB, Bytes(pub.begin(), pub.end() - 1), NTE_BAD_DATA},
      {"one byte long", BCRYPT_RSAPUBLIC_BLOB, longer, NTE_BAD_DATA},
      {"cbPublicExp 4", BCRYPT_RSAPUBLIC_BLOB, with(pub, 8, 4), NTE_BAD_DATA},
      {"cbPublicExp 0", BCRYPT_RSAPUBLIC_BLOB, with(pub, 8, 0), NTE_BAD_DATA},
      {"cbPublicExp huge", BCRYPT_RSAPUBLIC_BLOB, with(pub, 8, 0xFFFFFFF0), NTE_BAD_DATA},
      {"cbModulus huge", BCRYPT_RSAPUBLIC_BLOB, with(with(pub, 4, 0xFFFFFFF8), 12, 0x1FFFFFFF), NTE_BAD_DATA},
      {"BitLength off", BCRYPT_RSAPUBLIC_BLOB, with(pub, 4, 520), NTE_BAD_DATA},
      // Below the supported range: refused before n is read.
      {"BitLength one less", BCRYPT_RSAPUBLIC_BLOB, with(pub, 4, 511), NTE_NOT_SUPPORTED},
      {"cbPrime1 in a public blob", BCRYPT_RSAPUBLIC_BLOB, with(pub, 16, 1), NTE_BAD_DATA},
      {"cbPrime1 huge", BCRYPT_RSAPRIVATE_BLOB, with(priv, 16, 0xFFFFFFFF), NTE_BAD_DATA},
      {"p * q is not n", BCRYPT_RSAPRIVATE_BLOB, notProduct, NTE_BAD_DATA},
      {"header only", BCRYPT_RSAPUBLIC_BLOB, Bytes(pub.begin(), pub.begin() + 24), NTE_BAD_DATA},
      {"shorter than a header", BCRYPT_RSAPUBLIC_BLOB, Bytes(pub.begin(), pub.begin() + 23), NTE_BAD_DATA},
      {"unknown blob type", L"RSABLOB", pub, NTE_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each row, so that the check after a refused import shows that no handle was handed
    // out.
    NCRYPT_KEY_HANDLE key = 0;
    EXPECT_EQ(import(provider(), c.type, c.blob, &key), c.status);
    if (c.status == ERROR_SUCCESS) {
      EXPECT_EQ(NCryptFreeObject(key), ERROR_SUCCESS);
    } else {
      EXPECT_EQ(key, 0u);
    }
  }
  NCryptFreeObject(source);
}

TEST_F(StoreTest, ImportRefusesMalformedEccBlobs) {
  const NCRYPT_KEY_HANDLE source = create(L"ECDSA_P256", nullptr, 0, NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG);
  const Bytes pub = exportBlob(source, BCRYPT_ECCPUBLIC_BLOB);
  const Bytes priv = exportBlob(source, BCRYPT_ECCPRIVATE_BLOB);
  // An ECC blob is an 8-byte header followed by X and Y, and by d in a private blob. For P-256
  // that is 8 + 2 * 32 = 72 and 8 + 3 * 32 = 104 bytes.
  ASSERT_EQ(pub.size(), 72u);
  ASSERT_EQ(priv.size(), 104u);
  // In memory the two magics read "ECS1" and "ECS2": public and private ECDSA on P-256. The magic
  // names the curve as well as the kind of key, which is why cbKey has only one right value for
  // it.
  EXPECT_EQ(le32(pub, 0), 0x31534345u);
  EXPECT_EQ(le32(priv, 0), 0x32534345u);
  EXPECT_EQ(le32(pub, 4), 32u);
  // The last byte of the public blob is the lowest of Y. For a given X only Y and p - Y lie on the
  // curve, so a flipped low bit gives, but for a negligible chance, a point that is not on it.
  Bytes offCurve = pub;
  offCurve.back() ^= 1;
  Bytes beyondField = pub;  // X = 2^256 - 1, above the field's prime
  std::fill(beyondField.begin() + 8, beyondField.begin() + 40, 0xff);
  // The last byte of the private blob is the lowest of d. The changed d is still a number of the
  // right size, but its public point is no longer the X and Y stored beside it; import has to
  // compare the two to notice.
  Bytes wrongD = priv;
  wrongD.back() ^= 1;
  // Only the magic changes, to "ECK1". A point on P-256 serves ECDSA and ECDH alike, so this blob
  // must import although the key was made for signing.
  Bytes asEcdh = pub;
  putLe32(asEcdh, 0, 0x314B4345);
  // 48 is the coordinate size of P-384, so the value is plausible in itself and wrong only beside
  // a P-256 magic.
  Bytes cbKey48 = pub;
  putLe32(cbKey48, 4, 48);
  const struct {
    const char* what;
    const wchar_t* type;
    Bytes blob;
    SECURITY_STATUS status;
  } cases[] = {
      {"public", BCRYPT_ECCPUBLIC_BLOB, pub, ERROR_SUCCESS},
      {"private", BCRYPT_ECCPRIVATE_BLOB, priv, ERROR_SUCCESS},
      {"the same point as ECDH", BCRYPT_ECCPUBLIC_BLOB, asEcdh, ERROR_SUCCESS},
      {"private magic as public", BCRYPT_ECCPUBLIC_BLOB, priv, NTE_INVALID_PARAMETER},
      {"public magic as private", BCRYPT_ECCPRIVATE_BLOB, pub, NTE_INVALID_PARAMETER},
      {"RSA blob as ECC", BCRYPT_ECCPUBLIC_BLOB, exportBlob(rsa2048(), BCRYPT_RSAPUBLIC_BLOB), NTE_INVALID_PARAMETER},
      {"cbKey not the curve's", BCRYPT_ECCPUBLIC_BLOB, cbKey48, NTE_BAD_DATA},
      {"one byte short", BCRYPT_ECCPUBLIC_BLOB, Bytes(pub.begin(), pub.end() - 1), NTE_BAD_DATA},
      {"point off the curve", BCRYPT_ECCPUBLIC_BLOB, offCurve, NTE_BAD_DATA},
      {"X beyond the field", BCRYPT_ECCPUBLIC_BLOB, beyondField, NTE_BAD_DATA},
      {"d of another point", BCRYPT_ECCPRIVATE_BLOB, wrongD, NTE_BAD_DATA},
      {"header cut", BCRYPT_ECCPUBLIC_BLOB, Bytes(pub.begin(), pub.begin() + 7), NTE_BAD_DATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NCRYPT_KEY_HANDLE key = 0;
    EXPECT_EQ(import(provider(), c.type, c.blob, &key), c.status);
    if (c.status == ERROR_SUCCESS) {
      EXPECT_EQ(NCryptFreeObject(key), ERROR_SUCCESS);
    }
  }
  NCryptFreeObject(source);
}

// The import and export flow: export a public and a private blob of a key
// whose export policy was set to 7 before finalization, delete it, import
// each blob with no parameter list: ephemeral keys that work.
TEST_F(StoreTest, ExportedBlobsImportAsEphemeralKeysThatWork) {
  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(NCryptCreatePersistedKey(provider(), &key, L"RSA", L"TEST_RSA", 0, 0), ERROR_SUCCESS);
  // Length and export policy have to be set before NCryptFinalizeKey, which generates the key from
  // them. The policy value 7 contains the plaintext export bit (2), without which the private
  // export below would be refused.
  ASSERT_EQ(setDword(key, NCRYPT_LENGTH_PROPERTY, 1024, 0), ERROR_SUCCESS);
  ASSERT_EQ(setDword(key, NCRYPT_EXPORT_POLICY_PROPERTY, 7), ERROR_SUCCESS);
  ASSERT_EQ(NCryptFinalizeKey(key, 0), ERROR_SUCCESS);
  const Bytes pub = exportBlob(key, BCRYPT_RSAPUBLIC_BLOB);
  const Bytes priv = exportBlob(key, BCRYPT_RSAPRIVATE_BLOB);
  BCRYPT_PKCS1_PADDING_INFO md5{L"MD5"};
  Bytes signature(128);
  DWORD size = 0;
  // The signature is made by the original key before it is deleted. It later serves twice: the
  // imported public key must verify it, and the imported private key must reproduce it.
  ASSERT_EQ(NCryptSignHash(key, &md5, const_cast<PBYTE>(kHash), 16, signature.data(), 128, &size,
                           NCRYPT_PAD_PKCS1_FLAG),
            ERROR_SUCCESS);
  // Deleting the persisted key shows that the imported keys live from their blobs alone, and it
  // leaves the store empty for the listing check below.
  ASSERT_EQ(NCryptDeleteKey(key, 0), ERROR_SUCCESS);

  NCRYPT_KEY_HANDLE publicKey = 0, privateKey = 0;
  ASSERT_EQ(import(provider(), BCRYPT_RSAPUBLIC_BLOB, pub, &publicKey), ERROR_SUCCESS);
  ASSERT_EQ(import(provider(), BCRYPT_RSAPRIVATE_BLOB, priv, &privateKey), ERROR_SUCCESS);
  // Imported without a name, neither key is persisted, so the listing stays empty while both
  // handles are in use.
  EXPECT_EQ(listKeys(), std::vector<std::wstring>{});
  EXPECT_EQ(wideProperty(privateKey, NCRYPT_NAME_PROPERTY), L"<none>");
  EXPECT_EQ(NCryptVerifySignature(publicKey, &md5, const_cast<PBYTE>(kHash), 16, signature.data(), size,
                                  NCRYPT_PAD_PKCS1_FLAG),
            ERROR_SUCCESS);
  Bytes again(128);
  EXPECT_EQ(NCryptSignHash(privateKey, &md5, const_cast<PBYTE>(kHash), 16, again.data(), 128, &size,
                           NCRYPT_PAD_PKCS1_FLAG),
            ERROR_SUCCESS);
  EXPECT_EQ(again, signature);  // PKCS#1 v1.5 signatures are deterministic
  // A public key cannot sign, decrypt or give a private blob.
  EXPECT_EQ(NCryptSignHash(publicKey, &md5, const_cast<PBYTE>(kHash), 16, again.data(), 128, &size,
                           NCRYPT_PAD_PKCS1_FLAG),
            NTE_BAD_KEY);
  // An imported key's export policy is the default: no private blob.
  EXPECT_EQ(NCryptExportKey(privateKey, 0, BCRYPT_RSAPRIVATE_BLOB, nullptr, nullptr, 0, &size, 0),
            NTE_NOT_SUPPORTED);
  // Left unfinalized, an imported key takes an export policy but keeps the
  // length of its blob.
  NCRYPT_KEY_HANDLE pending = 0;
  ASSERT_EQ(import(provider(), BCRYPT_RSAPRIVATE_BLOB, priv, &pending, nullptr, NCRYPT_DO_NOT_FINALIZE_FLAG),
            ERROR_SUCCESS);
  // Before finalization even the public blob is withheld, though no export policy guards it.
  EXPECT_EQ(NCryptExportKey(pending, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, nullptr, 0, &size, 0), NTE_BAD_KEY_STATE);
  EXPECT_EQ(setDword(pending, NCRYPT_LENGTH_PROPERTY, 2048, 0), NTE_BAD_KEY_STATE);
  EXPECT_EQ(setDword(pending, NCRYPT_EXPORT_POLICY_PROPERTY, NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG), ERROR_SUCCESS);
  ASSERT_EQ(NCryptFinalizeKey(pending, 0), ERROR_SUCCESS);
  // Shows that the policy set between import and finalization took effect: this key gives its
  // private blob back byte for byte, while privateKey, made from the same blob with the default
  // policy, refuses it.
  EXPECT_EQ(exportBlob(pending, BCRYPT_RSAPRIVATE_BLOB), priv);
  EXPECT_EQ(NCryptFreeObject(pending), ERROR_SUCCESS);
  // NCryptDeleteKey also works on a key that was never stored, and it ends the handle, so no
  // NCryptFreeObject follows.
  EXPECT_EQ(NCryptDeleteKey(publicKey, 0), ERROR_SUCCESS);
  EXPECT_EQ(NCryptDeleteKey(privateKey, 0), ERROR_SUCCESS);
}

TEST_F(StoreTest, ImportWithAKeyNamePersistsTheKey) {
  const NCRYPT_KEY_HANDLE source = create(L"ECDH_P384", nullptr, 0, NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG);
  const Bytes priv = exportBlob(source, BCRYPT_ECCPRIVATE_BLOB);
  wchar_t name[] = L"Imported";
  // The size is in bytes and includes the terminating NUL. Taking sizeof of the array keeps it
  // right whatever the width of wchar_t; a count of characters would cut the name short.
  NCryptBuffer buffer{sizeof name, NCRYPTBUFFER_PKCS_KEY_NAME, name};
  NCryptBufferDesc list{0, 1, &buffer};
  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(import(provider(), BCRYPT_ECCPRIVATE_BLOB, priv, &key, &list), ERROR_SUCCESS);
  EXPECT_EQ(NCryptFreeObject(key), ERROR_SUCCESS);
  // The handle was freed but the key stays in the store, so the name is taken. Without an
  // overwrite flag a second import must fail and not replace the key.
  EXPECT_EQ(import(provider(), BCRYPT_ECCPRIVATE_BLOB, priv, &key, &list), NTE_EXISTS);
  EXPECT_EQ(listKeys(), std::vector<std::wstring>{L"Imported (ECDH_P384)"});
  // A name without its terminating NUL, and an unknown buffer type.
  NCryptBuffer unterminated{sizeof name - sizeof(wchar_t), NCRYPTBUFFER_PKCS_KEY_NAME, name};
  NCryptBufferDesc bad{0, 1, &unterminated};
  EXPECT_EQ(import(provider(), BCRYPT_ECCPRIVATE_BLOB, priv, &key, &bad), NTE_INVALID_PARAMETER);
  NCryptBuffer other{sizeof name, 1, name};
  NCryptBufferDesc unknown{0, 1, &other};
  EXPECT_EQ(import(provider(), BCRYPT_ECCPRIVATE_BLOB, priv, &key, &unknown), NTE_NOT_SUPPORTED);

  // The different spelling checks that key names are found without regard to case. Opening from
  // the store also means that the agreement below uses the key as it was persisted and not the
  // handle left from the import.
  ASSERT_EQ(NCryptOpenKey(provider(), &key, L"IMPORTED", 0, 0), ERROR_SUCCESS);
  NCRYPT_SECRET_HANDLE secret = 0;
  // The stored key takes the private side here, so this succeeds only if its private part was
  // persisted too.
  EXPECT_EQ(NCryptSecretAgreement(key, source, &secret, 0), ERROR_SUCCESS);
  EXPECT_EQ(NCryptFreeObject(secret), ERROR_SUCCESS);
  EXPECT_EQ(NCryptDeleteKey(key, 0), ERROR_SUCCESS);

  // A public key stored under a name opens as a public key: it takes part
  // in an agreement as the public side only.
  wchar_t publicName[] = L"PublicOnly";
  NCryptBuffer publicBuffer{sizeof publicName, NCRYPTBUFFER_PKCS_KEY_NAME, publicName};
  NCryptBufferDesc publicList{0, 1, &publicBuffer};
  ASSERT_EQ(import(provider(), BCRYPT_ECCPUBLIC_BLOB, exportBlob(source, BCRYPT_ECCPUBLIC_BLOB), &key, &publicList),
            ERROR_SUCCESS);
  EXPECT_EQ(NCryptFreeObject(key), ERROR_SUCCESS);
  ASSERT_EQ(NCryptOpenKey(provider(), &key, L"PublicOnly", 0, 0), ERROR_SUCCESS);
  // The first argument is the private side and the second the public one. The stored public key is
  // good enough as the second; with the places changed, two lines down, it has no private part to
  // offer and gives NTE_BAD_KEY.
  EXPECT_EQ(NCryptSecretAgreement(source, key, &secret, 0), ERROR_SUCCESS);
  EXPECT_EQ(NCryptFreeObject(secret), ERROR_SUCCESS);
  EXPECT_EQ(NCryptSecretAgreement(key, source, &secret, 0), NTE_BAD_KEY);
  EXPECT_EQ(exportBlob(key, BCRYPT_ECCPUBLIC_BLOB), exportBlob(source, BCRYPT_ECCPUBLIC_BLOB));
  EXPECT_EQ(NCryptDeleteKey(key, 0), ERROR_SUCCESS);
  NCryptFreeObject(source);
}

// --- Encryption ----------------------------------------------------------------

// The encryption test's call: OAEP with MD5 and a 16-byte zero label over
// "1234TEST6789", then decryption with the same padding record.
TEST_F(StoreTest, OaepWithMd5AndALabelRoundTrips) {
  const NCRYPT_KEY_HANDLE key = rsa2048();
  unsigned char plain[256] = "1234TEST6789";
  unsigned char label[16] = {0};
  // The record holds a pointer to label and not a copy. That is why writing to label[0] further
  // down changes the label that the last decryption uses, without a new record.
  BCRYPT_OAEP_PADDING_INFO oaep{L"MD5", label, 16};
  unsigned char cipher[512] = {0};
  DWORD size = 0;
  // Only the 12 characters are encrypted, without their NUL. The cipher buffer is larger than
  // needed; the returned size is the modulus length of 256 and becomes the input length of the
  // decryption.
  ASSERT_EQ(NCryptEncrypt(key, plain, 12, &oaep, cipher, 512, &size, NCRYPT_PAD_OAEP_FLAG), ERROR_SUCCESS);
  ASSERT_EQ(size, 256u);
  // Clears the plaintext so that the comparison can pass only on what decryption wrote. The zeros
  // also end the string after its 12 bytes, since no NUL was encrypted.
  std::memset(plain, 0, sizeof plain);
  ASSERT_EQ(NCryptDecrypt(key, cipher, size, &oaep, plain, 256, &size, NCRYPT_PAD_OAEP_FLAG), ERROR_SUCCESS);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain)), "1234TEST6789");
  // Another label does not decrypt.
  label[0] = 1;
  EXPECT_EQ(NCryptDecrypt(key, cipher, 256, &oaep, plain, 256, &size, NCRYPT_PAD_OAEP_FLAG), NTE_BAD_DATA);
  NCryptFreeObject(key);
}

TEST_F(StoreTest, EncryptionPaddingsAndBuffers) {
  const NCRYPT_KEY_HANDLE key = rsa2048();
  BCRYPT_OAEP_PADDING_INFO sha256{L"SHA256", nullptr, 0};
  BCRYPT_OAEP_PADDING_INFO unknownHash{L"SHA3", nullptr, 0};
  // The length limits follow from the 256-byte modulus. PKCS#1 v1.5 needs 11 bytes of padding, so
  // 245 fit and 246 do not; OAEP needs two hashes and 2 bytes, so with SHA256 the limit is 256 - 2
  // * 32 - 2 = 190. No padding flag, or two at once, is a bad parameter, while PSS is a signature
  // padding and so counts as a bad flag here.
  const struct {
    const char* what;
    DWORD flags;
    void* info;
    DWORD inputSize;
    SECURITY_STATUS status;
  } cases[] = {
      {"PKCS#1", NCRYPT_PAD_PKCS1_FLAG, nullptr, 245, ERROR_SUCCESS},
      {"PKCS#1 too long", NCRYPT_PAD_PKCS1_FLAG, nullptr, 246, NTE_INVALID_PARAMETER},
      {"OAEP SHA256", NCRYPT_PAD_OAEP_FLAG, &sha256, 190, ERROR_SUCCESS},
      {"OAEP SHA256 too long", NCRYPT_PAD_OAEP_FLAG, &sha256, 191, NTE_INVALID_PARAMETER},
      {"OAEP without record", NCRYPT_PAD_OAEP_FLAG, nullptr, 10, NTE_INVALID_PARAMETER},
      {"OAEP unknown hash", NCRYPT_PAD_OAEP_FLAG, &unknownHash, 10, NTE_NOT_SUPPORTED},
      {"no padding", NCRYPT_NO_PADDING_FLAG, nullptr, 200, ERROR_SUCCESS},
      {"two paddings", NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_OAEP_FLAG, &sha256, 10, NTE_INVALID_PARAMETER},
      {"no padding flag", 0, nullptr, 10, NTE_INVALID_PARAMETER},
      {"PSS", NCRYPT_PAD_PSS_FLAG, nullptr, 10, NTE_BAD_FLAGS},
      {"unknown flag", NCRYPT_PAD_PKCS1_FLAG | 0x100, nullptr, 10, NTE_BAD_FLAGS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes input(c.inputSize, 0x5A);
    Bytes cipher(256);
    DWORD size = 0;
    ASSERT_EQ(NCryptEncrypt(key, input.data(), c.inputSize, c.info, cipher.data(), 256, &size, c.flags), c.status);
    if (c.status != ERROR_SUCCESS) continue;
    EXPECT_EQ(size, 256u);
    Bytes back(256);
    ASSERT_EQ(NCryptDecrypt(key, cipher.data(), 256, c.info, back.data(), 256, &size, c.flags), ERROR_SUCCESS);
    // Cut to the reported size, so that the comparison below checks the length as well as the
    // bytes.
    back.resize(size);
    if (c.flags == NCRYPT_NO_PADDING_FLAG) {
      // Raw RSA gives back the whole block: the input after its zero fill.
      ASSERT_EQ(size, 256u);
      // The 200 input bytes stand at the end of the 256-byte block, so 256 - 200 = 56 zero bytes
      // come first. Those leading zeros also keep the number below the modulus, which raw RSA
      // requires.
      EXPECT_EQ(Bytes(back.begin() + 56, back.end()), input);
    } else {
      EXPECT_EQ(back, input);
    }
  }
  unsigned char in[4] = {1, 2, 3, 4};
  Bytes out(255);
  DWORD size = 0;
  EXPECT_EQ(NCryptEncrypt(key, in, 4, nullptr, nullptr, 0, &size, NCRYPT_PAD_PKCS1_FLAG), ERROR_SUCCESS);
  EXPECT_EQ(size, 256u);
  EXPECT_EQ(NCryptEncrypt(key, in, 4, nullptr, out.data(), 255, &size, NCRYPT_PAD_PKCS1_FLAG), NTE_BUFFER_TOO_SMALL);
  // The result pointer is mandatory: without it the call is refused as a bad parameter, before the
  // short buffer matters.
  EXPECT_EQ(NCryptEncrypt(key, in, 4, nullptr, out.data(), 255, nullptr, NCRYPT_PAD_PKCS1_FLAG),
            NTE_INVALID_PARAMETER);
  // Decryption: a size query and a short buffer both tell the exact size.
  Bytes cipher(256);
  ASSERT_EQ(NCryptEncrypt(key, in, 4, nullptr, cipher.data(), 256, &size, NCRYPT_PAD_PKCS1_FLAG), ERROR_SUCCESS);
  // The padding hides the length of the plaintext, so the size query has to undo the encryption to
  // answer 4 and not the upper limit of 245. The buffer of 3 bytes below is thus exactly one too
  // short.
  EXPECT_EQ(NCryptDecrypt(key, cipher.data(), 256, nullptr, nullptr, 0, &size, NCRYPT_PAD_PKCS1_FLAG), ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(NCryptDecrypt(key, cipher.data(), 256, nullptr, out.data(), 3, &size, NCRYPT_PAD_PKCS1_FLAG),
            NTE_BUFFER_TOO_SMALL);
  EXPECT_EQ(NCryptDecrypt(key, cipher.data(), 255, nullptr, out.data(), 256, &size, NCRYPT_PAD_PKCS1_FLAG),
            NTE_INVALID_PARAMETER);
  NCryptFreeObject(key);
  // Keys of other families do not encrypt.
  const NCRYPT_KEY_HANDLE ecdh = create(L"ECDH_P256");
  // The padding flag is one that RSA accepts, so the refusal comes from the key's family.
  EXPECT_EQ(NCryptEncrypt(ecdh, in, 4, nullptr, out.data(), 255, &size, NCRYPT_PAD_PKCS1_FLAG), NTE_BAD_ALGID);
  NCryptFreeObject(ecdh);
}

// --- Signatures ------------------------------------------------------------------

TEST_F(StoreTest, Pkcs1SignaturesWithNamedHashes) {
  const NCRYPT_KEY_HANDLE key = rsa2048();
  // A named hash fixes the length of the input: 32 bytes under MD5 are refused, as are 20 under
  // SHA256. MD4 comes with its right length of 16, so that row fails for the name alone. With a
  // null name there is no digest length to compare with, and 36 bytes, the size of none of the
  // named hashes, are signed.
  const struct {
    const wchar_t* hash;
    DWORD hashSize;
    SECURITY_STATUS status;
  } cases[] = {
      {L"MD5", 16, ERROR_SUCCESS},    {L"SHA1", 20, ERROR_SUCCESS},   {L"SHA256", 32, ERROR_SUCCESS},
      {L"SHA384", 48, ERROR_SUCCESS}, {L"SHA512", 64, ERROR_SUCCESS}, {L"MD5", 32, NTE_INVALID_PARAMETER},
      {L"SHA256", 20, NTE_INVALID_PARAMETER}, {L"MD4", 16, NTE_NOT_SUPPORTED},
      {nullptr, 36, ERROR_SUCCESS},  // the bytes as given
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hashSize);
    BCRYPT_PKCS1_PADDING_INFO info{c.hash};
    Bytes hash(c.hashSize, 0x33);
    Bytes signature(512, 0);
    DWORD size = 0;
    ASSERT_EQ(NCryptSignHash(key, &info, hash.data(), c.hashSize, signature.data(), 512, &size,
                             NCRYPT_PAD_PKCS1_FLAG),
              c.status);
    if (c.status != ERROR_SUCCESS) continue;
    EXPECT_EQ(size, 256u);
    EXPECT_EQ(NCryptVerifySignature(key, &info, hash.data(), c.hashSize, signature.data(), size,
                                    NCRYPT_PAD_PKCS1_FLAG),
              ERROR_SUCCESS);
    // One flipped bit in the middle leaves the length at 256, so the refusal has to come from the
    // signature's value and not from its size.
    signature[100] ^= 1;
    EXPECT_EQ(NCryptVerifySignature(key, &info, hash.data(), c.hashSize, signature.data(), size,
                                    NCRYPT_PAD_PKCS1_FLAG),
              NTE_BAD_SIGNATURE);
  }
  BCRYPT_PKCS1_PADDING_INFO md5{L"MD5"};
  Bytes signature(512, 0);
  DWORD size = 0;
  EXPECT_EQ(NCryptSignHash(key, &md5, const_cast<PBYTE>(kHash), 16, nullptr, 0, &size, NCRYPT_PAD_PKCS1_FLAG),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 256u);
  EXPECT_EQ(NCryptSignHash(key, &md5, const_cast<PBYTE>(kHash), 16, signature.data(), 255, &size,
                           NCRYPT_PAD_PKCS1_FLAG),
            NTE_BUFFER_TOO_SMALL);
  // Three ways to get the padding wrong: no record for a padding that needs one, and a record with
  // no padding flag, are both bad parameters; OAEP, a padding for encryption, is a bad flag.
  EXPECT_EQ(NCryptSignHash(key, nullptr, const_cast<PBYTE>(kHash), 16, signature.data(), 512, &size,
                           NCRYPT_PAD_PKCS1_FLAG),
            NTE_INVALID_PARAMETER);
  EXPECT_EQ(NCryptSignHash(key, &md5, const_cast<PBYTE>(kHash), 16, signature.data(), 512, &size, 0),
            NTE_INVALID_PARAMETER);
  EXPECT_EQ(NCryptSignHash(key, &md5, const_cast<PBYTE>(kHash), 16, signature.data(), 512, &size,
                           NCRYPT_PAD_OAEP_FLAG),
            NTE_BAD_FLAGS);
  // The signature test's verification after a refused signing: length 0
  // over a zero buffer.
  EXPECT_EQ(NCryptVerifySignature(key, &md5, const_cast<PBYTE>(kHash), 16, signature.data(), 0,
                                  NCRYPT_PAD_PKCS1_FLAG),
            NTE_BAD_SIGNATURE);
  NCryptFreeObject(key);
}

TEST_F(StoreTest, PssSignatures) {
  const NCRYPT_KEY_HANDLE key = rsa2048();
  Bytes hash(32, 0x44);
  Bytes signature(256);
  DWORD size = 0;
  // PSS carries the salt length in its record beside the hash name, and verification must be given
  // the same one. The next record differs only in asking for 20 bytes of salt, and the good
  // signature is then refused.
  BCRYPT_PSS_PADDING_INFO pss{L"SHA256", 32};
  ASSERT_EQ(NCryptSignHash(key, &pss, hash.data(), 32, signature.data(), 256, &size, NCRYPT_PAD_PSS_FLAG),
            ERROR_SUCCESS);
  EXPECT_EQ(NCryptVerifySignature(key, &pss, hash.data(), 32, signature.data(), size, NCRYPT_PAD_PSS_FLAG),
            ERROR_SUCCESS);
  BCRYPT_PSS_PADDING_INFO otherSalt{L"SHA256", 20};
  EXPECT_EQ(NCryptVerifySignature(key, &otherSalt, hash.data(), 32, signature.data(), size, NCRYPT_PAD_PSS_FLAG),
            NTE_BAD_SIGNATURE);
  // The largest salt for a 2048-bit key and SHA256 is 256 - 32 - 2 = 222 bytes, so 223 is the
  // first length that does not fit.
  BCRYPT_PSS_PADDING_INFO tooMuchSalt{L"SHA256", 223};
  EXPECT_EQ(NCryptSignHash(key, &tooMuchSalt, hash.data(), 32, signature.data(), 256, &size, NCRYPT_PAD_PSS_FLAG),
            NTE_INVALID_PARAMETER);
  // Unlike PKCS#1 v1.5 above, where a null name signs the bytes as given, PSS computes with the
  // hash itself and cannot do without its name.
  BCRYPT_PSS_PADDING_INFO noHash{nullptr, 20};
  EXPECT_EQ(NCryptSignHash(key, &noHash, hash.data(), 32, signature.data(), 256, &size, NCRYPT_PAD_PSS_FLAG),
            NTE_INVALID_PARAMETER);
  NCryptFreeObject(key);
}

// ECDSA signatures in the platform's form: r and s, each the curve's size.
TEST_F(StoreTest, EcdsaSignatures) {
  // A signature is two numbers of the curve's size: 2 * 32 = 64, 2 * 48 = 96, and for P-521, whose
  // 521 bits need 66 bytes, 2 * 66 = 132.
  const struct {
    const wchar_t* algorithm;
    DWORD size;
  } cases[] = {{L"ECDSA_P256", 64}, {L"ECDSA_P384", 96}, {L"ECDSA_P521", 132}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const NCRYPT_KEY_HANDLE key = create(c.algorithm);
    // The same 32-byte hash is signed on all three curves, so the input need not be as long as the
    // curve's numbers.
    Bytes hash(32, 0x55);
    Bytes signature(200);
    DWORD size = 0;
    ASSERT_EQ(NCryptSignHash(key, nullptr, hash.data(), 32, nullptr, 0, &size, 0), ERROR_SUCCESS);
    EXPECT_EQ(size, c.size);
    ASSERT_EQ(NCryptSignHash(key, nullptr, hash.data(), 32, signature.data(), 200, &size, 0), ERROR_SUCCESS);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(NCryptVerifySignature(key, nullptr, hash.data(), 32, signature.data(), size, 0), ERROR_SUCCESS);
    // A signature of the wrong length counts as a bad signature and not as a bad parameter. This
    // runs before the hash is changed, so the missing byte is the only thing wrong.
    EXPECT_EQ(NCryptVerifySignature(key, nullptr, hash.data(), 32, signature.data(), size - 1, 0),
              NTE_BAD_SIGNATURE);
    hash[0] ^= 1;
    EXPECT_EQ(NCryptVerifySignature(key, nullptr, hash.data(), 32, signature.data(), size, 0), NTE_BAD_SIGNATURE);
    // ECDSA has no padding, so a padding flag that is right for an RSA key is refused here.
    EXPECT_EQ(NCryptSignHash(key, nullptr, hash.data(), 32, signature.data(), 200, &size, NCRYPT_PAD_PKCS1_FLAG),
              NTE_BAD_FLAGS);
    NCryptFreeObject(key);
  }
  const NCRYPT_KEY_HANDLE agreement = create(L"ECDH_P256");
  Bytes hash(32, 0x55);
  DWORD size = 0;
  EXPECT_EQ(NCryptSignHash(agreement, nullptr, hash.data(), 32, nullptr, 0, &size, 0), NTE_BAD_ALGID);
  NCryptFreeObject(agreement);
}

// --- Secret agreement --------------------------------------------------------------

// The secret agreement test's calls: a key of "DH" (ffdhe2048 by default)
// and of "ECDH_P256" named "TEST_ECDH", each agreeing with itself.
TEST_F(StoreTest, AgreementOfAKeyWithItself) {
  // Both rounds use the same key name. That works only because each round ends by deleting its
  // key; otherwise the second creation would meet a name already taken.
  for (const wchar_t* algorithm : {L"DH", L"ECDH_P256"}) {
    SCOPED_TRACE(std::wstring(algorithm).size());
    NCRYPT_KEY_HANDLE key = 0;
    ASSERT_EQ(NCryptCreatePersistedKey(provider(), &key, algorithm, L"TEST_ECDH", 0, 0), ERROR_SUCCESS);
    ASSERT_EQ(NCryptFinalizeKey(key, 0), ERROR_SUCCESS);
    NCRYPT_SECRET_HANDLE secret = 0;
    ASSERT_EQ(NCryptSecretAgreement(key, key, &secret, 0), ERROR_SUCCESS);
    EXPECT_NE(secret, 0u);
    EXPECT_EQ(NCryptFreeObject(secret), ERROR_SUCCESS);
    EXPECT_EQ(NCryptDeleteKey(key, 0), ERROR_SUCCESS);
  }
}

TEST_F(StoreTest, DhUsesTheRfc7919GroupOfItsLength) {
  const NCRYPT_KEY_HANDLE key = create(L"DH");
  DWORD size = 0;
  ASSERT_EQ(NCryptGetProperty(key, NCRYPT_DH_PARAMETERS_PROPERTY, nullptr, 0, &size, 0), ERROR_SUCCESS);
  // The property is a 12-byte header followed by the prime and the generator, both padded to the
  // key's 256 bytes: 12 + 2 * 256 = 524. The header's first field repeats this total, itself
  // included.
  ASSERT_EQ(size, 12u + 2 * 256);
  Bytes params(size);
  ASSERT_EQ(NCryptGetProperty(key, NCRYPT_DH_PARAMETERS_PROPERTY, params.data(), size, &size, 0), ERROR_SUCCESS);
  EXPECT_EQ(le32(params, 0), 524u);
  EXPECT_EQ(le32(params, 4), 0x4D504844u);  // "DHPM"
  EXPECT_EQ(le32(params, 8), 256u);
  // ffdhe2048's prime begins and ends with 64 one bits; its generator is 2.
  EXPECT_EQ(Bytes(params.begin() + 12, params.begin() + 20), Bytes(8, 0xFF));
  // The prime takes bytes 12 to 267, so its last 8 begin at 260. The generator takes 268 to 523:
  // 255 zero bytes and then the 2, which shows that it is stored big-endian.
  EXPECT_EQ(Bytes(params.begin() + 260, params.begin() + 268), Bytes(8, 0xFF));
  EXPECT_EQ(params.back(), 2);
  EXPECT_EQ(std::vector<unsigned char>(params.begin() + 268, params.end() - 1), Bytes(255, 0));

  // The same parameters given to a new key: the two keys agree.
  NCRYPT_KEY_HANDLE other = 0;
  ASSERT_EQ(NCryptCreatePersistedKey(provider(), &other, L"DH", nullptr, 0, 0), ERROR_SUCCESS);
  // The parameters must be in place before finalization, when the key pair is generated in their
  // group. No length is set, so it has to come from the parameters or the default, which are both
  // 2048 bits here.
  ASSERT_EQ(NCryptSetProperty(other, NCRYPT_DH_PARAMETERS_PROPERTY, params.data(), size, 0), ERROR_SUCCESS);
  ASSERT_EQ(NCryptFinalizeKey(other, 0), ERROR_SUCCESS);
  NCRYPT_SECRET_HANDLE secret = 0;
  EXPECT_EQ(NCryptSecretAgreement(key, other, &secret, 0), ERROR_SUCCESS);
  EXPECT_EQ(NCryptFreeObject(secret), ERROR_SUCCESS);

  // The other RFC 7919 groups this store generates.
  for (const DWORD bits : {3072u, 4096u}) {
    const NCRYPT_KEY_HANDLE larger = create(L"DH", nullptr, bits);
    ASSERT_EQ(NCryptGetProperty(larger, NCRYPT_DH_PARAMETERS_PROPERTY, nullptr, 0, &size, 0), ERROR_SUCCESS);
    // For 3072 bits this is 12 + 2 * 384 = 780, and for 4096 bits 12 + 2 * 512 = 1036.
    EXPECT_EQ(size, 12 + 2 * bits / 8);
    SECURITY_STATUS status;
    EXPECT_EQ(dwordProperty(larger, NCRYPT_LENGTH_PROPERTY, 0, &status), bits);
    NCRYPT_SECRET_HANDLE own = 0;
    EXPECT_EQ(NCryptSecretAgreement(larger, larger, &own, 0), ERROR_SUCCESS);
    // Both keys are finalized DH keys, but key belongs to the 2048-bit group. A secret exists only
    // within one group, so the mismatch is refused as a bad parameter.
    EXPECT_EQ(NCryptSecretAgreement(larger, key, &secret, 0), NTE_INVALID_PARAMETER);
    NCryptFreeObject(own);
    NCryptFreeObject(larger);
  }
  // Malformed parameters, for a key of a length without an RFC 7919 group
  // (store_contract_test.cpp generates such keys).
  NCRYPT_KEY_HANDLE odd = 0;
  ASSERT_EQ(NCryptCreatePersistedKey(provider(), &odd, L"DH", nullptr, 0, 0), ERROR_SUCCESS);
  ASSERT_EQ(setDword(odd, NCRYPT_LENGTH_PROPERTY, 1024, 0), ERROR_SUCCESS);
  Bytes wrongMagic = params;
  // Differs from the right magic by one in its lowest byte. As with key blobs, a wrong magic is a
  // bad parameter, while a size that disagrees with the contents, one byte short in the second
  // call, is bad data.
  putLe32(wrongMagic, 4, 0x4D504845);
  const DWORD paramsSize = static_cast<DWORD>(params.size());
  EXPECT_EQ(NCryptSetProperty(odd, NCRYPT_DH_PARAMETERS_PROPERTY, wrongMagic.data(), paramsSize, 0),
            NTE_INVALID_PARAMETER);
  EXPECT_EQ(NCryptSetProperty(odd, NCRYPT_DH_PARAMETERS_PROPERTY, params.data(), paramsSize - 1, 0), NTE_BAD_DATA);
  NCryptFreeObject(odd);
  NCryptFreeObject(other);
  NCryptFreeObject(key);
}

// The raw secret of an agreement, as NCryptDeriveKey gives it: with the
// private key d = 1, whose public point is the generator, the secret of an
// agreement with a peer is the peer's own x-coordinate, which its exported
// blob shows; both sides of the agreement must give it, little-endian.
TEST_F(StoreTest, TheRawSecretIsThePeersXLittleEndian) {
  // Builds the private blob by hand: 8 bytes of header, the 64 bytes of the generator as the
  // public point, then d in 32 bytes, 104 in all. The numbers are big-endian, so 31 zeros and a
  // final 1 make d = 1, and the stored point matches d as import demands.
  Bytes blob;
  putLe32(blob, 0, 0x324B4345);  // ECDH P-256 private
  putLe32(blob, 4, 32);
  blob.insert(blob.end(), testing_support::kP256Generator, testing_support::kP256Generator + 64);
  blob.resize(blob.size() + 32, 0);
  blob.back() = 1;
  NCRYPT_KEY_HANDLE one = 0;
  ASSERT_EQ(import(provider(), BCRYPT_ECCPRIVATE_BLOB, blob, &one), ERROR_SUCCESS);
  const NCRYPT_KEY_HANDLE peer = create(L"ECDH_P256");
  const Bytes peerBlob = exportBlob(peer, BCRYPT_ECCPUBLIC_BLOB);
  ASSERT_EQ(peerBlob.size(), 8u + 64);
  // X stands right after the 8-byte header, in bytes 8 to 39 of the peer's public blob.
  const Bytes expected(peerBlob.begin() + 8, peerBlob.begin() + 40);

  // Runs the agreement from both sides. With d = 1 on the private side the result is the peer's
  // point itself; from the peer's side it is the peer's d times the generator, which is the same
  // point. One expected value therefore serves both rounds.
  for (const auto& [mine, theirs] : {std::pair{one, peer}, std::pair{peer, one}}) {
    NCRYPT_SECRET_HANDLE secret = 0;
    ASSERT_EQ(NCryptSecretAgreement(mine, theirs, &secret, 0), ERROR_SUCCESS);
    // The helper's result is compared in the blob's big-endian order, while the direct call below
    // must give the same bytes reversed.
    EXPECT_EQ(testing_support::rawSecretOf(secret), expected);
    // A larger buffer takes the 32 bytes; a smaller one its first bytes, as
    // the platform's derivations copy into a short buffer.
    Bytes value(64, 0xEE);
    DWORD size = 0;
    EXPECT_EQ(NCryptDeriveKey(secret, BCRYPT_KDF_RAW_SECRET, nullptr, value.data(), 64, &size, 0), ERROR_SUCCESS);
    EXPECT_EQ(size, 32u);
    const Bytes littleEndian(expected.rbegin(), expected.rend());
    EXPECT_EQ(Bytes(value.begin(), value.begin() + 32), littleEndian);
    value.assign(64, 0xEE);
    // Unlike an export into a short buffer, this succeeds and reports the 31 bytes written. As the
    // secret is little-endian, the byte left out is the most significant one of X.
    EXPECT_EQ(NCryptDeriveKey(secret, BCRYPT_KDF_RAW_SECRET, nullptr, value.data(), 31, &size, 0), ERROR_SUCCESS);
    EXPECT_EQ(size, 31u);
    EXPECT_EQ(Bytes(value.begin(), value.begin() + 31), Bytes(littleEndian.begin(), littleEndian.begin() + 31));
    // The filler value shows that nothing was written past the 31 bytes that the call was told of.
    EXPECT_EQ(value[31], 0xEE);
    EXPECT_EQ(NCryptFreeObject(secret), ERROR_SUCCESS);
  }
  NCryptFreeObject(peer);
  NCryptFreeObject(one);
}

// What NCryptDeriveKey refuses: a handle that is no secret, flags, missing
// arguments, and the hashing KDFs, which this store does not derive.
TEST_F(StoreTest, DeriveKeyRefusals) {
  const NCRYPT_KEY_HANDLE key = create(L"DH");
  NCRYPT_SECRET_HANDLE secret = 0;
  ASSERT_EQ(NCryptSecretAgreement(key, key, &secret, 0), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(NCryptDeriveKey(secret, BCRYPT_KDF_RAW_SECRET, nullptr, nullptr, 0, &size, 0), ERROR_SUCCESS);
  EXPECT_EQ(size, 256u);  // the size of ffdhe2048's prime
  // The first row passes a valid handle of the wrong kind: a key is not a secret, and the store
  // must tell them apart. The output buffer is null in each row, so a call that got past its
  // refusal would show up as a successful size query.
  const struct {
    NCRYPT_SECRET_HANDLE handle;
    const wchar_t* kdf;
    DWORD* result;
    ULONG flags;
    SECURITY_STATUS status;
  } cases[] = {
      {key, BCRYPT_KDF_RAW_SECRET, &size, 0, NTE_INVALID_HANDLE},
      {0, BCRYPT_KDF_RAW_SECRET, &size, 0, NTE_INVALID_HANDLE},
      {secret, BCRYPT_KDF_RAW_SECRET, &size, 0x2, NTE_BAD_FLAGS},
      {secret, nullptr, &size, 0, NTE_INVALID_PARAMETER},
      {secret, BCRYPT_KDF_RAW_SECRET, nullptr, 0, NTE_INVALID_PARAMETER},
      {secret, BCRYPT_KDF_HASH, &size, 0, NTE_NOT_SUPPORTED},
      {secret, L"truncate", &size, 0, NTE_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(NCryptDeriveKey(c.handle, c.kdf, nullptr, nullptr, 0, c.result, c.flags), c.status);
  }
  EXPECT_EQ(NCryptFreeObject(secret), ERROR_SUCCESS);
  // The variable still holds the old handle value; once freed, it must be refused like any handle
  // that is not a secret.
  EXPECT_EQ(NCryptDeriveKey(secret, BCRYPT_KDF_RAW_SECRET, nullptr, nullptr, 0, &size, 0), NTE_INVALID_HANDLE);
  NCryptFreeObject(key);
}

TEST_F(StoreTest, AgreementNeedsTwoKeysOfOneGroup) {
  const NCRYPT_KEY_HANDLE p256 = create(L"ECDH_P256");
  const NCRYPT_KEY_HANDLE p384 = create(L"ECDH_P384");
  const NCRYPT_KEY_HANDLE ecdsa = create(L"ECDSA_P256");
  NCRYPT_KEY_HANDLE unfinalized = 0;
  ASSERT_EQ(NCryptCreatePersistedKey(provider(), &unfinalized, L"ECDH_P256", nullptr, 0, 0), ERROR_SUCCESS);
  // The statuses separate the reasons. Two ECDH keys on different curves give a bad parameter; an
  // ECDSA key is refused for its algorithm even though its curve matches; a key of the right kind
  // that was not finalized gives a bad state. The last pair would agree, so only its flag can be
  // at fault.
  const struct {
    NCRYPT_KEY_HANDLE privateKey, publicKey;
    DWORD flags;
    SECURITY_STATUS status;
  } cases[] = {
      {p256, p384, 0, NTE_INVALID_PARAMETER}, {p256, ecdsa, 0, NTE_BAD_ALGID},
      {ecdsa, ecdsa, 0, NTE_BAD_ALGID},       {p256, unfinalized, 0, NTE_BAD_KEY_STATE},
      {p256, p256, 0x1, NTE_BAD_FLAGS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    NCRYPT_SECRET_HANDLE secret = 0;
    EXPECT_EQ(NCryptSecretAgreement(c.privateKey, c.publicKey, &secret, c.flags), c.status);
    EXPECT_EQ(secret, 0u);
  }
  for (NCRYPT_KEY_HANDLE k : {p256, p384, ecdsa, unfinalized}) NCryptFreeObject(k);
}

// --- Key enumeration -------------------------------------------------------------

TEST_F(StoreTest, EnumerationIsASnapshotTakenAtTheFirstCall) {
  NCryptKeyName* record = nullptr;
  void* state = nullptr;
  EXPECT_EQ(NCryptEnumKeys(provider(), nullptr, &record, &state, 0), NTE_NO_MORE_ITEMS);
  EXPECT_EQ(state, nullptr);  // an empty store hands out no state

  const NCRYPT_KEY_HANDLE a = create(L"ECDSA_P256", L"A");
  const NCRYPT_KEY_HANDLE b = create(L"ECDH_P256", L"B");
  std::vector<std::wstring> seen;
  // A null state starts an enumeration, and the call stores in it what later calls need to go on.
  // The state must then be passed back unchanged and released at the end.
  ASSERT_EQ(NCryptEnumKeys(provider(), nullptr, &record, &state, 0), ERROR_SUCCESS);
  ASSERT_NE(state, nullptr);
  // The name and algorithm are copied into a string here because the record is freed a few lines
  // further down.
  seen.push_back(std::wstring(record->pszName) + L" " + record->pszAlgid);
  EXPECT_EQ(record->dwLegacyKeySpec, 0u);
  EXPECT_EQ(record->dwFlags, 0u);
  EXPECT_EQ(NCryptFreeBuffer(record), ERROR_SUCCESS);
  // Changes after the first call do not reach this enumeration: the key
  // created is not listed, the key deleted still is.
  const NCRYPT_KEY_HANDLE c = create(L"ECDSA_P384", L"C");
  // The order of the listing is not part of the contract, so the test looks at which key came
  // first and deletes the other. If A was listed first, B is deleted, and the second call must
  // still return B from the snapshot. The sort below removes the order from the comparison.
  const bool firstWasA = seen[0] == L"A ECDSA_P256";
  EXPECT_EQ(NCryptDeleteKey(firstWasA ? b : a, 0), ERROR_SUCCESS);
  ASSERT_EQ(NCryptEnumKeys(provider(), nullptr, &record, &state, 0), ERROR_SUCCESS);
  seen.push_back(std::wstring(record->pszName) + L" " + record->pszAlgid);
  EXPECT_EQ(NCryptFreeBuffer(record), ERROR_SUCCESS);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::wstring>{L"A ECDSA_P256", L"B ECDH_P256"}));
  // Cleared so that the check after the next two calls shows that the end of the list leaves the
  // record untouched. The call is made twice because the end must be a stable answer and not
  // restart the enumeration.
  record = nullptr;
  EXPECT_EQ(NCryptEnumKeys(provider(), nullptr, &record, &state, 0), NTE_NO_MORE_ITEMS);
  EXPECT_EQ(NCryptEnumKeys(provider(), nullptr, &record, &state, 0), NTE_NO_MORE_ITEMS);
  EXPECT_EQ(record, nullptr);
  // The state belongs to its provider handle.
  NCRYPT_PROV_HANDLE second = 0;
  ASSERT_EQ(NCryptOpenStorageProvider(&second, MS_KEY_STORAGE_PROVIDER, 0), ERROR_SUCCESS);
  // The same state was accepted with provider() just above, so the other provider handle is the
  // only difference.
  EXPECT_EQ(NCryptEnumKeys(second, nullptr, &record, &state, 0), NTE_INVALID_PARAMETER);
  // The state is released like a record, with NCryptFreeBuffer. The variable keeps the old
  // address, so the second call checks that a buffer already freed is recognised and refused.
  EXPECT_EQ(NCryptFreeBuffer(state), ERROR_SUCCESS);
  EXPECT_EQ(NCryptFreeBuffer(state), NTE_INVALID_PARAMETER);
  // A new enumeration sees the store as it is now.
  EXPECT_EQ(listKeys(), (std::vector<std::wstring>{firstWasA ? L"A (ECDSA_P256)" : L"B (ECDH_P256)",
                                                   L"C (ECDSA_P384)"}));
  int notAState = 0;
  void* bogus = &notAState;
  // The address of a local variable is not one that the store handed out. It must be refused as a
  // state here and as a buffer to free below, which calls for a check against the store's own
  // allocations.
  EXPECT_EQ(NCryptEnumKeys(provider(), nullptr, &record, &bogus, 0), NTE_INVALID_PARAMETER);
  EXPECT_EQ(NCryptEnumKeys(provider(), L"scope", &record, &state, 0), NTE_INVALID_PARAMETER);
  EXPECT_EQ(NCryptEnumKeys(provider(), nullptr, &record, &state, 0x1), NTE_BAD_FLAGS);
  EXPECT_EQ(NCryptFreeBuffer(&notAState), NTE_INVALID_PARAMETER);
  // Deletes the one of A and B that was not deleted during the enumeration, so the choice is the
  // reverse of the earlier one.
  EXPECT_EQ(NCryptDeleteKey(firstWasA ? a : b, 0), ERROR_SUCCESS);
  EXPECT_EQ(NCryptDeleteKey(c, 0), ERROR_SUCCESS);
  NCryptFreeObject(second);
}

}  // namespace
