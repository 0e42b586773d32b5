// pkcs11_bench: what the bridge costs. Each operation runs on a SoftHSM2
// token twice: through the seam (NCrypt...), and as the same PKCS#11 calls
// made directly on a session of the same token. Key pair generation (P-256
// and RSA-2048, session keys destroyed again), RSA-2048 PKCS#1 signing of a
// SHA-256 hash and its verification, RSA-2048 OAEP (SHA-1, no label, which
// the token does itself) encryption and decryption, P-256 ECDH derivation
// of a session secret destroyed again, and the same agreement as the tests
// and the load make it (the secret's raw value read, then released). Then
// the calls around keys: the opening of a named token key (against one
// search by its label and one reading of each object found, of what an
// opening needs), the export of a public blob (against a reading of the
// public numbers: of a key used before, and of a fresh P-256 key, the
// first asking), the import of an RSA-2048 private blob, an RSA-2048 public
// blob and a P-256 public blob as session keys released again (against
// C_CreateObject of the key's objects, every number given, and their
// destruction), and the deletion of a named P-256 token key (against
// C_DestroyObject of its two objects); what a round needs beforehand (a
// fresh key to export or delete) is made and released outside the timing.
// The imports, and the first export of a fresh P-256 key, run a second time
// against direct calls that do the same work: the host's checks of what the
// bridge hands to the token or takes from it (the blob's numbers through the
// same code the seam runs, the point decoded on its curve), which the bare
// direct calls leave out; the rows end in "Checked". At the end the program
// prints, per operation, the bridge's time against the direct one: the
// smallest and the median of the benchmarks' repetitions, then a paired
// measurement that times the two sides one call at a time by turns, the
// figure least moved by a busy machine. It ends with status 1 when a
// benchmark could not measure. No time is judged.
//
// The token is brought up in a directory of its own under $VARNOK_BENCH_DIR,
// else $TMPDIR, else /tmp, by scripts/token_fixture.sh, and removed at the
// end, as is the built-in store's directory there that makes the blobs to
// import. --only=NAME,... runs the named operations alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_token.h"
#include "blobs.h"
#include "keystore.h"
#include "little_endian.h"
#include "module/p11.h"

namespace {

using keystore::DWORD;
using keystore::NCRYPT_KEY_HANDLE;
using keystore::NCRYPT_PROV_HANDLE;
using keystore::NCRYPT_SECRET_HANDLE;

// Token is the SoftHSM2 token of the run, seen both ways.
struct Token {
  bench::BenchToken token;
  bool ready = false;
  // Through the seam.
  NCRYPT_PROV_HANDLE provider = 0;
  NCRYPT_KEY_HANDLE rsa = 0, ecdh = 0;
  // Directly.
  CK_FUNCTION_LIST* f = nullptr;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE rsaPrivate = 0, rsaPublic = 0, ecPrivate = 0, ecPublic = 0;
  std::vector<unsigned char> ecPoint;  // the direct key's public point, bare
  // Inputs of verification and decryption, made once by each side.
  unsigned char bridgedSignature[256] = {0}, directSignature[256] = {0};
  unsigned char bridgedCipher[256] = {0}, directCipher[256] = {0};
  // The blobs the bridge imports (made by the built-in store), and the same
  // keys' numbers as the direct side gives them: RSA-2048 n, e, d, p, q,
  // d mod (p - 1), d mod (q - 1), q^-1 mod p; the P-256 point, DER-wrapped.
  std::vector<unsigned char> rsaPrivateBlob, rsaPublicBlob, ecPublicBlob;
  std::vector<unsigned char> rsaNumbers[8];
  std::vector<unsigned char> ecWrappedPoint;
  // What a round made beforehand: a fresh key of each side.
  NCRYPT_KEY_HANDLE fresh = 0;
  CK_OBJECT_HANDLE freshPublic = 0, freshPrivate = 0;
};

// The named token key that both sides open, and the names of the keys made
// to be deleted.
const wchar_t kOpenedName[] = L"varnok-bench-opened";
const char kOpenedLabel[] = "varnok-bench-opened";
const wchar_t kDeletedName[] = L"varnok-bench-deleted";
const char kDeletedLabel[] = "varnok-bench-deleted-directly";


const unsigned char kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char kP256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const unsigned char kExponent[] = {1, 0, 1};
unsigned char gHash[32] = {1, 2, 3, 4, 5};

// The direct side gives its objects what the bridge gives its own: a pair
// id of the bridge's size, and a label; an object without a name is
// labelled as the bridge labels its stand-ins (SoftHSM2 encrypts every
// attribute of a private object, so a label is work of the token's).
unsigned char gId[16] = {7, 7, 7};
char gStandIn[] = "Varnok stand-in 07070700000000000000000000000000";

CK_ATTRIBUTE labelOf(const char* label) {
  return CK_ATTRIBUTE{CKA_LABEL, const_cast<char*>(label), static_cast<CK_ULONG>(std::strlen(label))};
}

// generateDirect makes a session key pair with the attributes the bridge
// gives its own: RSA for decryption and signing, or P-256 for signing
// (ECDSA) or for agreement (ECDH).
enum class Made { Rsa, Ecdsa, Ecdh };

// A label makes the pair token objects of that label.
bool generateDirect(Token& t, Made made, CK_OBJECT_HANDLE& publicKey, CK_OBJECT_HANDLE& privateKey,
                    const char* label = nullptr) {
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_BBOOL* stored = label != nullptr ? &yes : &no;
  CK_ULONG bits = 2048;
  CK_MECHANISM mechanism{made == Made::Rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  const CK_ATTRIBUTE labelled = labelOf(label != nullptr ? label : gStandIn);
  std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, stored, 1}, labelled, {CKA_ID, gId, sizeof gId}};
  std::vector<CK_ATTRIBUTE> priv = {{CKA_TOKEN, stored, 1},     labelled,
                                    {CKA_ID, gId, sizeof gId},  {CKA_PRIVATE, &yes, 1},
                                    {CKA_SENSITIVE, &yes, 1},   {CKA_EXTRACTABLE, &no, 1}};
  if (made == Made::Rsa) {
    pub.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
    pub.push_back({CKA_PUBLIC_EXPONENT, const_cast<unsigned char*>(kExponent), sizeof kExponent});
    pub.push_back({CKA_ENCRYPT, &yes, 1});
    pub.push_back({CKA_VERIFY, &yes, 1});
    priv.push_back({CKA_DECRYPT, &yes, 1});
    priv.push_back({CKA_SIGN, &yes, 1});
  } else {
    pub.push_back({CKA_EC_PARAMS, const_cast<unsigned char*>(kP256), sizeof kP256});
    if (made == Made::Ecdsa) pub.push_back({CKA_VERIFY, &yes, 1});
    priv.push_back({CKA_SIGN, made == Made::Ecdsa ? &yes : &no, 1});
    priv.push_back({CKA_DERIVE, made == Made::Ecdh ? &yes : &no, 1});
  }
  return t.f->C_GenerateKeyPair(t.session, &mechanism, pub.data(), static_cast<CK_ULONG>(pub.size()), priv.data(),
                                static_cast<CK_ULONG>(priv.size()), &publicKey, &privateKey) == CKR_OK;
}

// A name makes it a token key of that name.
NCRYPT_KEY_HANDLE generateBridged(Token& t, const wchar_t* algorithm, const wchar_t* name = nullptr) {
  NCRYPT_KEY_HANDLE key = 0;
  if (keystore::NCryptCreatePersistedKey(t.provider, &key, algorithm, name, 0, 0) != ERROR_SUCCESS) return 0;
  if (keystore::NCryptFinalizeKey(key, 0) != ERROR_SUCCESS) {
    keystore::NCryptFreeObject(key);
    return 0;
  }
  return key;
}

bool sign(Token& t, bool bridged, unsigned char* signature);
bool encrypt(Token& t, bool bridged, unsigned char* cipher);

std::vector<unsigned char> exportedBlob(NCRYPT_KEY_HANDLE key, const wchar_t* type) {
  std::vector<unsigned char> blob(4096);
  DWORD size = 0;
  if (keystore::NCryptExportKey(key, 0, type, nullptr, blob.data(), static_cast<DWORD>(blob.size()), &size, 0) !=
      ERROR_SUCCESS) {
    return {};
  }
  blob.resize(size);
  return blob;
}

// makeBlobs has the built-in store make an RSA-2048 and a P-256 key and
// export them: the blobs the bridge imports, and the numbers the direct side
// gives the token.
bool makeBlobs(Token& t) {
  NCRYPT_PROV_HANDLE store = 0;
  if (keystore::NCryptOpenStorageProvider(&store, MS_KEY_STORAGE_PROVIDER, 0) != ERROR_SUCCESS) return false;
  NCRYPT_KEY_HANDLE rsa = 0, ec = 0;
  DWORD policy = NCRYPT_ALLOW_EXPORT_FLAG | NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG;
  bool ok = keystore::NCryptCreatePersistedKey(store, &rsa, L"RSA", nullptr, 0, 0) == ERROR_SUCCESS &&
            keystore::NCryptSetProperty(rsa, NCRYPT_EXPORT_POLICY_PROPERTY, reinterpret_cast<unsigned char*>(&policy),
                                        sizeof policy, 0) == ERROR_SUCCESS &&
            keystore::NCryptFinalizeKey(rsa, 0) == ERROR_SUCCESS &&
            keystore::NCryptCreatePersistedKey(store, &ec, L"ECDSA_P256", nullptr, 0, 0) == ERROR_SUCCESS &&
            keystore::NCryptFinalizeKey(ec, 0) == ERROR_SUCCESS;
  std::vector<unsigned char> full;
  if (ok) {
    t.rsaPrivateBlob = exportedBlob(rsa, BCRYPT_RSAPRIVATE_BLOB);
    t.rsaPublicBlob = exportedBlob(rsa, BCRYPT_RSAPUBLIC_BLOB);
    t.ecPublicBlob = exportedBlob(ec, BCRYPT_ECCPUBLIC_BLOB);
    full = exportedBlob(rsa, BCRYPT_RSAFULLPRIVATE_BLOB);
  }
  if (rsa != 0) keystore::NCryptFreeObject(rsa);
  if (ec != 0) keystore::NCryptFreeObject(ec);
  keystore::NCryptFreeObject(store);
  if (!ok || t.rsaPrivateBlob.empty() || t.rsaPublicBlob.empty() || t.ecPublicBlob.size() != 8 + 64 ||
      full.size() < 24) {
    return false;
  }
  // The full private blob: its header, then e, n, p, q, d mod (p - 1),
  // d mod (q - 1), q^-1 mod p and d.
  const std::size_t exponent = base::loadLe32(&full[8]), modulus = base::loadLe32(&full[12]),
                    p = base::loadLe32(&full[16]), q = base::loadLe32(&full[20]);
  const std::size_t sizes[8] = {exponent, modulus, p, q, p, q, p, modulus};
  const int slot[8] = {1, 0, 3, 4, 5, 6, 7, 2};  // where each goes in rsaNumbers: n, e, d, p, q, dP, dQ, qInv
  std::size_t at = 24;
  for (int i = 0; i < 8; ++i) {
    if (at + sizes[i] > full.size()) return false;
    t.rsaNumbers[slot[i]].assign(full.begin() + static_cast<std::ptrdiff_t>(at),
                                 full.begin() + static_cast<std::ptrdiff_t>(at + sizes[i]));
    at += sizes[i];
  }
  // The point as CKA_EC_POINT holds it: an OCTET STRING of 0x04, X and Y.
  t.ecWrappedPoint = {0x04, 65, 0x04};
  t.ecWrappedPoint.insert(t.ecWrappedPoint.end(), t.ecPublicBlob.begin() + 8, t.ecPublicBlob.end());
  return true;
}

Token& token() {
  static Token t = [] {
    Token made;
    if (!made.token.up()) return made;
    setenv("XDG_DATA_HOME", (made.token.directory + "/store").c_str(), 1);
    if (!makeBlobs(made)) return made;

    // Through the seam.
    const std::string uri = made.token.uri();
    const std::wstring wide(uri.begin(), uri.end());
    if (keystore::NCryptOpenStorageProvider(&made.provider, wide.c_str(), 0) != ERROR_SUCCESS) return made;
    made.rsa = generateBridged(made, L"RSA");
    made.ecdh = generateBridged(made, L"ECDH_P256");
    const NCRYPT_KEY_HANDLE opened = generateBridged(made, L"RSA", kOpenedName);
    if (opened == 0 || keystore::NCryptFreeObject(opened) != ERROR_SUCCESS) return made;

    // Directly, on a session of the module's own.
    made.f = p11_kit_module_load(made.token.module.c_str(), 0);
    if (made.f == nullptr || p11_kit_module_initialize(made.f) != CKR_OK) return made;
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    if (made.f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) return made;
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_TOKEN_INFO info{};
      if (made.f->C_GetTokenInfo(slots[i], &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) != 0) {
        if (made.f->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &made.session) !=
            CKR_OK) {
          return made;
        }
        break;
      }
    }
    const CK_RV login = made.f->C_Login(made.session, CKU_USER,
                                        reinterpret_cast<CK_UTF8CHAR*>(made.token.pin.data()),
                                        static_cast<CK_ULONG>(made.token.pin.size()));
    if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) return made;
    if (!generateDirect(made, Made::Rsa, made.rsaPublic, made.rsaPrivate) ||
        !generateDirect(made, Made::Ecdh, made.ecPublic, made.ecPrivate)) {
      return made;
    }
    std::vector<unsigned char> point(256);
    CK_ATTRIBUTE attribute{CKA_EC_POINT, point.data(), static_cast<CK_ULONG>(point.size())};
    if (made.f->C_GetAttributeValue(made.session, made.ecPublic, &attribute, 1) != CKR_OK) return made;
    // The DER OCTET STRING around the bare point: 0x04, its length, the point.
    made.ecPoint.assign(point.begin() + 2, point.begin() + static_cast<std::ptrdiff_t>(attribute.ulValueLen));
    made.ready = made.rsa != 0 && made.ecdh != 0 && sign(made, true, made.bridgedSignature) &&
                 sign(made, false, made.directSignature) && encrypt(made, true, made.bridgedCipher) &&
                 encrypt(made, false, made.directCipher);
    return made;
  }();
  return t;
}

// Each operation, once, through the seam (bridged) or directly: false when
// the call fails.

// signedData is what PKCS#1 signs for the hash: its DigestInfo.
std::vector<unsigned char> signedData() {
  std::vector<unsigned char> data(sizeof kSha256Info + sizeof gHash);
  std::memcpy(data.data(), kSha256Info, sizeof kSha256Info);
  std::memcpy(data.data() + sizeof kSha256Info, gHash, sizeof gHash);
  return data;
}

CK_RSA_PKCS_OAEP_PARAMS gOaep{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
unsigned char gPlain[12] = {'1', '2', '3', '4', 'T', 'E', 'S', 'T', '6', '7', '8', '9'};

// Key pair generation: a session key pair, made and destroyed.
bool keyPair(Token& t, bool bridged, bool rsa) {
  if (bridged) {
    const NCRYPT_KEY_HANDLE key = generateBridged(t, rsa ? L"RSA" : L"ECDSA_P256");
    return key != 0 && keystore::NCryptFreeObject(key) == ERROR_SUCCESS;
  }
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  if (!generateDirect(t, rsa ? Made::Rsa : Made::Ecdsa, pub, priv)) return false;
  return t.f->C_DestroyObject(t.session, priv) == CKR_OK && t.f->C_DestroyObject(t.session, pub) == CKR_OK;
}

bool keyPairP256(Token& t, bool bridged) { return keyPair(t, bridged, /*rsa=*/false); }
bool keyPairRsa2048(Token& t, bool bridged) { return keyPair(t, bridged, /*rsa=*/true); }

bool sign(Token& t, bool bridged, unsigned char* signature) {
  if (bridged) {
    keystore::BCRYPT_PKCS1_PADDING_INFO sha256{L"SHA256"};
    DWORD size = 0;
    return keystore::NCryptSignHash(t.rsa, &sha256, gHash, 32, signature, 256, &size, NCRYPT_PAD_PKCS1_FLAG) == 0;
  }
  std::vector<unsigned char> data = signedData();
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  CK_ULONG size = 256;
  return t.f->C_SignInit(t.session, &mechanism, t.rsaPrivate) == CKR_OK &&
         t.f->C_Sign(t.session, data.data(), static_cast<CK_ULONG>(data.size()), signature, &size) == CKR_OK;
}

bool signOnce(Token& t, bool bridged) {
  unsigned char signature[256];
  return sign(t, bridged, signature);
}

bool verifyOnce(Token& t, bool bridged) {
  if (bridged) {
    keystore::BCRYPT_PKCS1_PADDING_INFO sha256{L"SHA256"};
    return keystore::NCryptVerifySignature(t.rsa, &sha256, gHash, 32, t.bridgedSignature, 256,
                                           NCRYPT_PAD_PKCS1_FLAG) == 0;
  }
  std::vector<unsigned char> data = signedData();
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  return t.f->C_VerifyInit(t.session, &mechanism, t.rsaPublic) == CKR_OK &&
         t.f->C_Verify(t.session, data.data(), static_cast<CK_ULONG>(data.size()), t.directSignature, 256) == CKR_OK;
}

bool encrypt(Token& t, bool bridged, unsigned char* cipher) {
  if (bridged) {
    keystore::BCRYPT_OAEP_PADDING_INFO sha1{L"SHA1", nullptr, 0};
    DWORD size = 0;
    return keystore::NCryptEncrypt(t.rsa, gPlain, 12, &sha1, cipher, 256, &size, NCRYPT_PAD_OAEP_FLAG) == 0;
  }
  CK_MECHANISM mechanism{CKM_RSA_PKCS_OAEP, &gOaep, sizeof gOaep};
  CK_ULONG size = 256;
  return t.f->C_EncryptInit(t.session, &mechanism, t.rsaPublic) == CKR_OK &&
         t.f->C_Encrypt(t.session, gPlain, 12, cipher, &size) == CKR_OK;
}

bool encryptOnce(Token& t, bool bridged) {
  unsigned char cipher[256];
  return encrypt(t, bridged, cipher);
}

bool decryptOnce(Token& t, bool bridged) {
  unsigned char plain[256];
  if (bridged) {
    keystore::BCRYPT_OAEP_PADDING_INFO sha1{L"SHA1", nullptr, 0};
    DWORD size = 0;
    return keystore::NCryptDecrypt(t.rsa, t.bridgedCipher, 256, &sha1, plain, 256, &size, NCRYPT_PAD_OAEP_FLAG) == 0;
  }
  CK_MECHANISM mechanism{CKM_RSA_PKCS_OAEP, &gOaep, sizeof gOaep};
  CK_ULONG size = 256;
  return t.f->C_DecryptInit(t.session, &mechanism, t.rsaPrivate) == CKR_OK &&
         t.f->C_Decrypt(t.session, t.directCipher, 256, plain, &size) == CKR_OK;
}

// deriveDirectly derives the P-256 ECDH secret of the key and its own public
// half directly, as the bridge makes its secrets: a session object,
// extractable where the token allows (its raw value may be asked for),
// labelled as a stand-in.
bool deriveDirectly(Token& t, CK_OBJECT_HANDLE& secret) {
  CK_ECDH1_DERIVE_PARAMS params{CKD_NULL, 0, nullptr, static_cast<CK_ULONG>(t.ecPoint.size()), t.ecPoint.data()};
  CK_MECHANISM mechanism{CKM_ECDH1_DERIVE, &params, sizeof params};
  CK_OBJECT_CLASS type = CKO_SECRET_KEY;
  CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ULONG length = 32;
  CK_ATTRIBUTE secretTemplate[] = {{CKA_CLASS, &type, sizeof type}, {CKA_KEY_TYPE, &generic, sizeof generic},
                                   {CKA_TOKEN, &no, 1},             {CKA_SENSITIVE, &no, 1},
                                   {CKA_EXTRACTABLE, &yes, 1},      {CKA_VALUE_LEN, &length, sizeof length},
                                   labelOf(gStandIn)};
  return t.f->C_DeriveKey(t.session, &mechanism, t.ecPrivate, secretTemplate, 7, &secret) == CKR_OK;
}

// Derivation: a P-256 ECDH secret of the key and its own public half, made
// and destroyed; extractable, as the bridge makes it where the token allows
// (its raw value may be asked for).
bool deriveOnce(Token& t, bool bridged) {
  if (bridged) {
    NCRYPT_SECRET_HANDLE secret = 0;
    return keystore::NCryptSecretAgreement(t.ecdh, t.ecdh, &secret, 0) == 0 &&
           keystore::NCryptFreeObject(secret) == ERROR_SUCCESS;
  }
  CK_OBJECT_HANDLE secret = 0;
  return deriveDirectly(t, secret) && t.f->C_DestroyObject(t.session, secret) == CKR_OK;
}

// Agreement as the tests and the load make it: the secret agreed, its raw
// value read, the secret released. Directly: an extractable secret derived,
// its value read, the secret destroyed.
bool agreeOnce(Token& t, bool bridged) {
  unsigned char value[32];
  if (bridged) {
    NCRYPT_SECRET_HANDLE secret = 0;
    if (keystore::NCryptSecretAgreement(t.ecdh, t.ecdh, &secret, 0) != 0) return false;
    DWORD size = 0;
    const bool derived =
        keystore::NCryptDeriveKey(secret, BCRYPT_KDF_RAW_SECRET, nullptr, value, sizeof value, &size, 0) == 0 &&
        size == sizeof value;
    return keystore::NCryptFreeObject(secret) == ERROR_SUCCESS && derived;
  }
  CK_OBJECT_HANDLE secret = 0;
  if (!deriveDirectly(t, secret)) return false;
  CK_ATTRIBUTE read{CKA_VALUE, value, sizeof value};
  const bool got = t.f->C_GetAttributeValue(t.session, secret, &read, 1) == CKR_OK && read.ulValueLen == sizeof value;
  return t.f->C_DestroyObject(t.session, secret) == CKR_OK && got;
}

// The opening of a named token key, released again. Directly: one search by
// its label, one C_FindObjects with room for all, and one reading of each
// object found of what an opening needs (what it is, its pair, its usage
// and protection, the public numbers).
bool openOnce(Token& t, bool bridged) {
  if (bridged) {
    NCRYPT_KEY_HANDLE key = 0;
    return keystore::NCryptOpenKey(t.provider, &key, kOpenedName, 0, 0) == 0 &&
           keystore::NCryptFreeObject(key) == ERROR_SUCCESS;
  }
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE match[] = {{CKA_TOKEN, &yes, 1},
                          {CKA_LABEL, const_cast<char*>(kOpenedLabel), sizeof kOpenedLabel - 1}};
  if (t.f->C_FindObjectsInit(t.session, match, 2) != CKR_OK) return false;
  CK_OBJECT_HANDLE found[16];
  CK_ULONG count = 0;
  const CK_RV searched = t.f->C_FindObjects(t.session, found, 16, &count);
  if (t.f->C_FindObjectsFinal(t.session) != CKR_OK || searched != CKR_OK || count != 2) return false;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_OBJECT_CLASS type = 0;
    CK_KEY_TYPE keyType = 0;
    unsigned char id[64], modulus[256], exponent[8];
    CK_BBOOL sign = 0, decrypt = 0, extractable = 0, sensitive = 0;
    CK_ATTRIBUTE read[] = {{CKA_CLASS, &type, sizeof type},         {CKA_KEY_TYPE, &keyType, sizeof keyType},
                           {CKA_ID, id, sizeof id},                 {CKA_SIGN, &sign, 1},
                           {CKA_DECRYPT, &decrypt, 1},              {CKA_EXTRACTABLE, &extractable, 1},
                           {CKA_SENSITIVE, &sensitive, 1},          {CKA_MODULUS, modulus, sizeof modulus},
                           {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    const CK_RV rv = t.f->C_GetAttributeValue(t.session, found[i], read, 9);
    // A public key has no usage of a private one: those come back absent.
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID) return false;
  }
  return true;
}

// The export of a public blob, against a reading of the public numbers.
bool exportRsaOnce(Token& t, bool bridged) {
  unsigned char blob[2048];
  if (bridged) {
    DWORD size = 0;
    return keystore::NCryptExportKey(t.rsa, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, blob, sizeof blob, &size, 0) == 0;
  }
  unsigned char exponent[8];
  CK_ATTRIBUTE read[] = {{CKA_MODULUS, blob, 256}, {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
  return t.f->C_GetAttributeValue(t.session, t.rsaPublic, read, 2) == CKR_OK;
}

// A fresh P-256 signing key of each side, made before the round and
// released after it.
bool makeFreshP256(Token& t, bool bridged) {
  if (bridged) return (t.fresh = generateBridged(t, L"ECDSA_P256")) != 0;
  return generateDirect(t, Made::Ecdsa, t.freshPublic, t.freshPrivate);
}

bool releaseFresh(Token& t, bool bridged) {
  if (bridged) return keystore::NCryptFreeObject(t.fresh) == ERROR_SUCCESS;
  return t.f->C_DestroyObject(t.session, t.freshPrivate) == CKR_OK &&
         t.f->C_DestroyObject(t.session, t.freshPublic) == CKR_OK;
}

// The first export of a fresh key: the bridge reads its point then.
bool exportP256Once(Token& t, bool bridged) {
  unsigned char blob[2048];
  if (bridged) {
    DWORD size = 0;
    return keystore::NCryptExportKey(t.fresh, 0, BCRYPT_ECCPUBLIC_BLOB, nullptr, blob, sizeof blob, &size, 0) == 0;
  }
  CK_ATTRIBUTE read{CKA_EC_POINT, blob, 67};
  return t.f->C_GetAttributeValue(t.session, t.freshPublic, &read, 1) == CKR_OK;
}

// importBridged imports a blob as a session key and releases it, which
// destroys its objects.
bool importBridged(Token& t, const wchar_t* type, std::vector<unsigned char>& blob) {
  NCRYPT_KEY_HANDLE key = 0;
  return keystore::NCryptImportKey(t.provider, 0, type, nullptr, &key, blob.data(), static_cast<DWORD>(blob.size()),
                                   0) == 0 &&
         keystore::NCryptFreeObject(key) == ERROR_SUCCESS;
}

// createDirect creates session objects of the templates and destroys them.
bool createDirect(Token& t, std::vector<std::vector<CK_ATTRIBUTE>> templates) {
  std::vector<CK_OBJECT_HANDLE> made;
  bool ok = true;
  for (std::vector<CK_ATTRIBUTE>& object : templates) {
    CK_OBJECT_HANDLE handle = 0;
    ok = ok && t.f->C_CreateObject(t.session, object.data(), static_cast<CK_ULONG>(object.size()), &handle) == CKR_OK;
    if (ok) made.push_back(handle);
  }
  for (CK_OBJECT_HANDLE handle : made) ok = t.f->C_DestroyObject(t.session, handle) == CKR_OK && ok;
  return ok;
}

CK_OBJECT_CLASS gPublicClass = CKO_PUBLIC_KEY, gPrivateClass = CKO_PRIVATE_KEY;
CK_KEY_TYPE gRsaType = CKK_RSA, gEcType = CKK_EC;
CK_BBOOL gYes = CK_TRUE, gNo = CK_FALSE;

CK_ATTRIBUTE number(CK_ATTRIBUTE_TYPE type, std::vector<unsigned char>& value) {
  return CK_ATTRIBUTE{type, value.data(), static_cast<CK_ULONG>(value.size())};
}

std::vector<CK_ATTRIBUTE> rsaPublicTemplate(Token& t) {
  return {{CKA_CLASS, &gPublicClass, sizeof gPublicClass}, {CKA_KEY_TYPE, &gRsaType, sizeof gRsaType},
          {CKA_TOKEN, &gNo, 1}, labelOf(gStandIn), {CKA_ID, gId, sizeof gId},
          {CKA_ENCRYPT, &gYes, 1}, {CKA_VERIFY, &gYes, 1},
          number(CKA_MODULUS, t.rsaNumbers[0]), number(CKA_PUBLIC_EXPONENT, t.rsaNumbers[1])};
}

bool importRsaPrivateOnce(Token& t, bool bridged) {
  if (bridged) return importBridged(t, BCRYPT_RSAPRIVATE_BLOB, t.rsaPrivateBlob);
  std::vector<CK_ATTRIBUTE> priv = {{CKA_CLASS, &gPrivateClass, sizeof gPrivateClass},
                                    {CKA_KEY_TYPE, &gRsaType, sizeof gRsaType},
                                    {CKA_TOKEN, &gNo, 1},
                                    labelOf(gStandIn),
                                    {CKA_ID, gId, sizeof gId},
                                    {CKA_PRIVATE, &gYes, 1},
                                    {CKA_SENSITIVE, &gYes, 1},
                                    {CKA_DECRYPT, &gYes, 1},
                                    {CKA_SIGN, &gYes, 1}};
  const CK_ATTRIBUTE_TYPE types[8] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                      CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
  for (int i = 0; i < 8; ++i) priv.push_back(number(types[i], t.rsaNumbers[i]));
  return createDirect(t, {priv, rsaPublicTemplate(t)});
}

bool importRsaPublicOnce(Token& t, bool bridged) {
  if (bridged) return importBridged(t, BCRYPT_RSAPUBLIC_BLOB, t.rsaPublicBlob);
  return createDirect(t, {rsaPublicTemplate(t)});
}

bool importP256PublicOnce(Token& t, bool bridged) {
  if (bridged) return importBridged(t, BCRYPT_ECCPUBLIC_BLOB, t.ecPublicBlob);
  return createDirect(t, {{{CKA_CLASS, &gPublicClass, sizeof gPublicClass},
                           {CKA_KEY_TYPE, &gEcType, sizeof gEcType},
                           {CKA_TOKEN, &gNo, 1},
                           labelOf(gStandIn),
                           {CKA_ID, gId, sizeof gId},
                           {CKA_VERIFY, &gYes, 1},
                           {CKA_EC_PARAMS, const_cast<unsigned char*>(kP256), sizeof kP256},
                           number(CKA_EC_POINT, t.ecWrappedPoint)}});
}

// A named P-256 token key of each side, made before the round to be
// deleted in it.
bool makeNamedP256(Token& t, bool bridged) {
  if (bridged) return (t.fresh = generateBridged(t, L"ECDSA_P256", kDeletedName)) != 0;
  return generateDirect(t, Made::Ecdsa, t.freshPublic, t.freshPrivate, kDeletedLabel);
}

// The deletion of a named key; the release after it the seam answers
// itself. Directly: its two objects destroyed.
bool deleteOnce(Token& t, bool bridged) {
  if (bridged) {
    const bool deleted = keystore::NCryptDeleteKey(t.fresh, 0) == 0;
    keystore::NCryptFreeObject(t.fresh);
    return deleted;
  }
  return t.f->C_DestroyObject(t.session, t.freshPrivate) == CKR_OK &&
         t.f->C_DestroyObject(t.session, t.freshPublic) == CKR_OK;
}

// The same work on the direct side: what the bridge must check before it
// hands a key to the token (the host code the seam runs on a blob: the RSA
// modulus's verdict, a private key's consistency, a curve point's decoding),
// then the same calls. The bare direct calls above check nothing.
bool checkedOnHost(const wchar_t* name, const std::vector<unsigned char>& blob) {
  keystore::common::BlobType type;
  const keystore::common::Algorithm* algorithm = nullptr;
  keystore::common::PkeyPtr pkey;
  bool hasPrivate = false;
  return keystore::common::findBlobType(name, type) &&
         keystore::common::importBlob(type, blob.data(), static_cast<DWORD>(blob.size()), algorithm, pkey,
                                      hasPrivate) == ERROR_SUCCESS;
}

bool importRsaPrivateCheckedOnce(Token& t, bool bridged) {
  if (bridged) return importRsaPrivateOnce(t, true);
  return checkedOnHost(BCRYPT_RSAPRIVATE_BLOB, t.rsaPrivateBlob) && importRsaPrivateOnce(t, false);
}

bool importRsaPublicCheckedOnce(Token& t, bool bridged) {
  if (bridged) return importRsaPublicOnce(t, true);
  return checkedOnHost(BCRYPT_RSAPUBLIC_BLOB, t.rsaPublicBlob) && importRsaPublicOnce(t, false);
}

bool importP256PublicCheckedOnce(Token& t, bool bridged) {
  if (bridged) return importP256PublicOnce(t, true);
  return checkedOnHost(BCRYPT_ECCPUBLIC_BLOB, t.ecPublicBlob) && importP256PublicOnce(t, false);
}

// The point read, out of its DER OCTET STRING, checked to be one of the
// curve.
bool exportP256CheckedOnce(Token& t, bool bridged) {
  if (bridged) return exportP256Once(t, true);
  unsigned char wrapped[67];
  CK_ATTRIBUTE read{CKA_EC_POINT, wrapped, sizeof wrapped};
  return t.f->C_GetAttributeValue(t.session, t.freshPublic, &read, 1) == CKR_OK && read.ulValueLen == 67 &&
         wrapped[0] == 0x04 && wrapped[1] == 65 && keystore::common::isCurvePoint("P-256", wrapped + 2, 65);
}

using Once = bool (*)(Token&, bool);

// Reporter prints Google Benchmark's lines and keeps two aggregates of each
// benchmark's repetitions: the smallest, the one least disturbed by the
// machine, and the median.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        failed = true;
        continue;
      }
      if (run.run_type != Run::RT_Aggregate) continue;
      if (run.aggregate_name == "min") smallest[run.run_name.function_name] = run.GetAdjustedRealTime();
      if (run.aggregate_name == "median") median[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  bool failed = false;
  std::map<std::string, double> smallest, median;
};

}  // namespace

struct Pair {
  const char* name;
  Once once;
  int iterations;  // of a Google Benchmark repetition; 0: as many as it chooses
  int rounds;      // of the paired measurement
  // What each call needs made before it and released after it, untimed.
  Once before = nullptr;
  Once after = nullptr;
};

// RSA key generation takes tenths of a second, with a wide spread: fixed,
// small counts keep the run short. So do the token objects made and
// destroyed for each deletion (files of the token's store), and the fresh
// key each export of one needs, which takes ten times the export.
const Pair kPairs[] = {
    {"KeyPairP256", keyPairP256, 0, 400},
    {"KeyPairRsa2048", keyPairRsa2048, 10, 40},
    {"Sign", signOnce, 0, 200},
    {"Verify", verifyOnce, 0, 2000},
    {"Encrypt", encryptOnce, 0, 2000},
    {"Decrypt", decryptOnce, 0, 200},
    {"DeriveP256", deriveOnce, 0, 400},
    {"AgreeP256", agreeOnce, 0, 400},
    {"Open", openOnce, 0, 1000},
    {"ExportRsa", exportRsaOnce, 0, 2000},
    {"ExportP256Fresh", exportP256Once, 1000, 400, makeFreshP256, releaseFresh},
    {"ImportRsaPrivate", importRsaPrivateOnce, 0, 100},
    {"ImportRsaPublic", importRsaPublicOnce, 0, 1000},
    {"ImportP256Public", importP256PublicOnce, 0, 1000},
    {"DeleteP256", deleteOnce, 40, 100, makeNamedP256},
    // The same, the direct side checking on the host what the bridge checks.
    {"ExportP256FreshChecked", exportP256CheckedOnce, 1000, 400, makeFreshP256, releaseFresh},
    {"ImportRsaPrivateChecked", importRsaPrivateCheckedOnce, 0, 100},
    {"ImportRsaPublicChecked", importRsaPublicCheckedOnce, 0, 1000},
    {"ImportP256PublicChecked", importP256PublicCheckedOnce, 0, 1000},
};

double percent(double bridge, double direct) { return 100.0 * (bridge - direct) / direct; }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Paired is the paired measurement of one operation: the two sides timed one
// call at a time, by turns (each side first in every other round), so that
// whatever else the machine does in a moment falls on both. Its figure is
// the median of the rounds' differences against the median direct call.
struct Paired {
  double bridge = 0, direct = 0, difference = 0;
  bool ok = true;
};

Paired measurePaired(Token& t, const Pair& pair, int rounds) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> bridged, direct, differences;
  Paired result;
  for (int round = 0; round < rounds && result.ok; ++round) {
    double times[2] = {0, 0};
    for (int turn = 0; turn < 2; ++turn) {
      const bool side = (round + turn) % 2 == 0;  // true: bridged
      if (pair.before != nullptr) result.ok = result.ok && pair.before(t, side);
      const auto start = Clock::now();
      result.ok = result.ok && pair.once(t, side);
      times[side ? 0 : 1] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      if (pair.after != nullptr) result.ok = pair.after(t, side) && result.ok;
    }
    bridged.push_back(times[0]);
    direct.push_back(times[1]);
    differences.push_back(times[0] - times[1]);
  }
  result.bridge = median(bridged);
  result.direct = median(direct);
  result.difference = median(differences);
  return result;
}

int main(int argc, char** argv) {
  // --brief, a short run for the test command: three repetitions of 0.05 s
  // (two RSA key pairs each), a twentieth of the paired rounds. Otherwise ten
  // repetitions. Both interleaved at random, so that drift of the machine
  // falls on both sides alike.
  // --paired-scale=N multiplies the paired rounds (RSA key generation wants
  // hundreds for its spread).
  bool brief = false;
  int scale = 1;
  std::string only;  // ",A,B,": the operations to run; empty: all
  std::vector<char*> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--brief") == 0) {
      brief = true;
    } else if (std::strncmp(argv[i], "--only=", 7) == 0) {
      only = std::string(",") + (argv[i] + 7) + ",";
    } else if (std::strncmp(argv[i], "--paired-scale=", 15) == 0) {
      scale = std::atoi(argv[i] + 15);
      if (scale < 1 || scale > 1000) {
        std::fprintf(stderr, "pkcs11_bench: --paired-scale takes 1 to 1000: %s\n", argv[i]);
        return 1;
      }
    } else {
      args.push_back(argv[i]);
    }
  }
  std::string repetitions = brief ? "--benchmark_repetitions=3" : "--benchmark_repetitions=10";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_display_aggregates_only=true";
  std::string minTime = "--benchmark_min_time=0.05";
  args.insert(args.begin() + 1, {repetitions.data(), interleave.data(), aggregates.data()});
  if (brief) args.insert(args.begin() + 1, minTime.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  auto chosen = [&only](const Pair& pair) {
    return only.empty() || only.find(std::string(",") + pair.name + ",") != std::string::npos;
  };
  for (const Pair& pair : kPairs) {
    if (!chosen(pair)) continue;
    for (const bool bridged : {true, false}) {
      const std::string name = std::string(pair.name) + (bridged ? "/Bridge" : "/Direct");
      benchmark::internal::Benchmark* b =
          benchmark::RegisterBenchmark(name.c_str(), [pair, bridged](benchmark::State& state) {
            if (!token().ready) {
              state.SkipWithError("the SoftHSM2 token could not be brought up");
              return;
            }
            for (auto _ : state) {
              if (pair.before != nullptr) {
                state.PauseTiming();
                if (!pair.before(token(), bridged)) state.SkipWithError("a preparation failed");
                state.ResumeTiming();
              }
              if (!pair.once(token(), bridged)) state.SkipWithError("a call failed");
              if (pair.after != nullptr) {
                state.PauseTiming();
                if (!pair.after(token(), bridged)) state.SkipWithError("a release failed");
                state.ResumeTiming();
              }
            }
          });
      b->Unit(benchmark::kMicrosecond);
      b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
      if (pair.iterations != 0) b->Iterations(brief ? 2 : pair.iterations);
    }
  }
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-23s %12s %12s %9s   %12s %12s %9s\n", "operation", "bridge min", "direct min", "bridge +",
              "bridge med", "direct med", "bridge +");
  for (const Pair& pair : kPairs) {
    const std::string bridge = std::string(pair.name) + "/Bridge", direct = std::string(pair.name) + "/Direct";
    if (reporter.smallest.count(bridge) == 0 || reporter.smallest.count(direct) == 0) continue;
    const double bMin = reporter.smallest[bridge], dMin = reporter.smallest[direct];
    const double bMed = reporter.median[bridge], dMed = reporter.median[direct];
    std::printf("%-23s %9.1f us %9.1f us %8.1f%%   %9.1f us %9.1f us %8.1f%%\n", pair.name, bMin, dMin,
                percent(bMin, dMin), bMed, dMed, percent(bMed, dMed));
  }
  Token& t = token();
  bool measured = t.ready && !reporter.failed;
  if (t.ready) {
    std::printf("\npaired, by turns, median of each (bridge + : median difference against the direct median)\n");
    std::printf("%-23s %8s %12s %12s %9s\n", "operation", "rounds", "bridge", "direct", "bridge +");
    for (const Pair& pair : kPairs) {
      if (!chosen(pair)) continue;
      const int rounds = brief ? std::max(2, pair.rounds / 20) : pair.rounds * scale;
      const Paired paired = measurePaired(t, pair, rounds);
      measured = measured && paired.ok;
      std::printf("%-23s %8d %9.1f us %9.1f us %8.1f%%\n", pair.name, rounds, paired.bridge, paired.direct,
                  100.0 * paired.difference / paired.direct);
    }
  }
  if (t.provider != 0) {
    NCRYPT_KEY_HANDLE opened = 0;
    if (keystore::NCryptOpenKey(t.provider, &opened, kOpenedName, 0, 0) == 0) {
      keystore::NCryptDeleteKey(opened, 0);
      keystore::NCryptFreeObject(opened);
    }
    keystore::NCryptFreeObject(t.rsa);
    keystore::NCryptFreeObject(t.ecdh);
    keystore::NCryptFreeObject(t.provider);
  }
  if (t.f != nullptr && t.session != 0) t.f->C_CloseSession(t.session);
  t.token.down();
  benchmark::Shutdown();
  if (!measured) std::fprintf(stderr, "pkcs11_bench: FAILED: a benchmark could not measure\n");
  return measured ? 0 : 1;
}
