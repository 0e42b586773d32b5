// token_key.h: one key of a token behind a key handle.
//
// A key is a pair of objects on the token, a private and a public key with
// one CKA_ID (or a public key alone), found by its CKA_LABEL, the key's
// name. A named key's objects are token objects; an unnamed key's are
// session objects, or, on a token that refuses session objects, token
// objects that the key destroys when its handle is released. Properties the
// caller persists ("Version", ...) live in a CKO_DATA object of application
// "varnok" whose label is the key's name; its value records the pair's
// CKA_ID, which ties it to the key.
#pragma once

#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "backend.h"
#include "bounds.h"
#include "convert.h"
#include "key_properties.h"
#include "session.h"
#include "status.h"

namespace keystore::pkcs11 {

using common::PropertyMap;

// The key's objects on the token.
struct KeyObjects {
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE data = CK_INVALID_HANDLE;
  SecretBytes id;
  bool sessionObjects = false;
  bool destroyOnRelease = false;
};

// FoundKey is what an opening found of a stored key: its objects (found
// by findKey, objects.h), what their first reading said of them, and its
// properties records.
struct FoundKey {
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
  const Algorithm* algorithm = nullptr;
  SecretBytes id;
  bool extractable = false, sensitive = true;
  bool decrypts = false, signs = false, derives = false;
  PkeyPtr publicNumbers;  // when the reading gave them (RSA, and curves with a public key)
  SecretBytes publicBytes;  // of them, an RSA key's modulus or a curve key's point, as read
  CK_OBJECT_HANDLE data = CK_INVALID_HANDLE;  // the first properties record, if any
  PropertyMap properties;
  std::vector<CK_OBJECT_HANDLE> records;  // every properties record of the key
};

// Many threads may use one key at once. Its lock guards its state: every
// call takes it, and a cryptographic operation holds it only to take what it
// needs (its objects, its length, the numbers read once), never across the
// token's work, so operations on one key run in parallel on sessions of
// their own. What a first call reads of the token (the public numbers) is
// kept for the key's lifetime.
class Pkcs11Key : public backend::Key {
 public:
  // A key not yet finalized: made by createKey (generated at finalization),
  // or by importKey (material given). nameChecked: the provider found no
  // stored key of the name when it made this one, so finalization does not
  // search for it again.
  Pkcs11Key(std::shared_ptr<Sessions> sessions, const Algorithm& algorithm, const std::wstring* name, bool overwrite,
            bool nameChecked);
  ~Pkcs11Key() override;

  // open makes the key of what findKey found on the token.
  static SECURITY_STATUS open(std::shared_ptr<Sessions> sessions, const std::wstring& name, FoundKey found,
                              std::unique_ptr<Pkcs11Key>& key);
  // setMaterial gives an imported key its numbers, stored at finalization.
  void setMaterial(PkeyPtr pkey, bool hasPrivate);

  const Algorithm& algorithm() const override { return *algorithm_; }
  bool finalized() const override;
  bool hasPrivate() const override;
  DWORD length() const override;
  DWORD keyUsage() const override;

  SECURITY_STATUS getProperty(const wchar_t* name, DWORD flags, std::vector<unsigned char>& value) override;
  SECURITY_STATUS setProperty(const wchar_t* name, const unsigned char* data, DWORD size, DWORD flags) override;
  // finalize refuses a key that is finalized already (NTE_INVALID_HANDLE),
  // also one that another thread finalized since the seam looked.
  SECURITY_STATUS finalize() override;
  SECURITY_STATUS remove() override;
  SECURITY_STATUS exportKey(bool wantPrivate, PkeyPtr& pkey) override;
  bool curvePoint(SecretBytes& point, SECURITY_STATUS& status) override;
  SECURITY_STATUS encrypt(const common::CipherPadding& padding, const unsigned char* input, std::size_t inputSize,
                          SecretBytes& output) override;
  SECURITY_STATUS decrypt(const common::CipherPadding& padding, const unsigned char* input, std::size_t inputSize,
                          SecretBytes& output) override;
  SECURITY_STATUS sign(const common::SignaturePadding& padding, const unsigned char* hash, std::size_t hashSize,
                       std::vector<unsigned char>& signature) override;
  SECURITY_STATUS verify(const common::SignaturePadding& padding, const unsigned char* hash, std::size_t hashSize,
                         const unsigned char* signature, std::size_t signatureSize) override;
  SECURITY_STATUS agree(EVP_PKEY* peer, std::unique_ptr<backend::Secret>& secret) override;

 private:
  // Use is what an operation takes of the key under its lock.
  struct Use {
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
    bool tokenObjects = false;
    DWORD length = 0;
    const SecretBytes* modulus = nullptr;  // when asked for: read once, then never changed
  };
  // use takes it; withModulus reads the modulus first when it is not known
  // yet: its status when that fails.
  SECURITY_STATUS use(Use& out, bool withModulus);

  // The members below whose names end in Locked are called with lock_ held.
  // The steps of finalization.
  SECURITY_STATUS generateLocked();
  SECURITY_STATUS storeLocked();
  SECURITY_STATUS writePropertiesLocked();
  SECURITY_STATUS removeOthersNamedAlikeLocked();
  void destroyObjectsLocked();
  // adoptStandInsLocked hands the key's objects, when they are stand-ins, to
  // the provider, which destroys them at exit if the handle is never
  // released.
  void adoptStandInsLocked();
  // keepPublicLocked keeps the public numbers (and an RSA key's modulus)
  // of an OpenSSL key that holds them, public or private: false when they
  // cannot be taken.
  bool keepPublicLocked(EVP_PKEY* pkey);
  // adoptPublicLocked keeps a key that holds the public half alone, as it
  // is, with the bytes it was made of: an RSA key's modulus, a curve key's
  // uncompressed point (a DH key's are not kept). Making OpenSSL keys and
  // reading numbers back out of them is most of the bridge's own work
  // where a call only reads the token.
  bool adoptPublicLocked(PkeyPtr pkey, SecretBytes bytes);
  // readPublicLocked reads the public numbers once, in one call, and gives
  // the key its length. Of a curve key read so it keeps the point alone
  // (checked to be one of the curve).
  SECURITY_STATUS readPublicLocked();
  // publicKeyLocked reads the public numbers and makes public_ of them.
  SECURITY_STATUS publicKeyLocked();
  // run starts an operation and makes it. An operation that fails, or one
  // found still active at the start, is ended with its final call (end):
  // the TPM token keeps a failed C_Decrypt active, and its session refuses
  // every later start until then. A failure after which the token is known
  // to end the operation itself (endedBy, TokenMemory) is not ended again.
  // started, when given, gets the start's answer.
  std::atomic<CK_RV>& endedBy(OperationKind kind) {
    return session_->memory().endedBy[static_cast<int>(kind)];
  }
  template <typename Start, typename Make, typename End>
  static SECURITY_STATUS run(std::atomic<CK_RV>& endedBy, Start start, Make make, End end,
                             CK_RV* started = nullptr) {
    CK_RV rv = start();
    if (rv == CKR_OPERATION_ACTIVE) {
      end();
      rv = start();
    }
    if (started != nullptr) *started = rv;
    if (rv != CKR_OK) return statusOf(rv);
    rv = make();
    if (rv != CKR_OK && endedBy.load() != rv && end() == CKR_OPERATION_NOT_INITIALIZED) endedBy.store(rv);
    return statusOf(rv);
  }
  // fill makes a call that writes its result into output, whose room the
  // bridge sized: call(buffer, &length). A token that answers
  // CKR_BUFFER_TOO_SMALL for that room is asked once more, with the room it
  // names (never less than before, at most kMaxOutputSize); its answer then
  // stands, so a second CKR_BUFFER_TOO_SMALL is the token's failure. The
  // result's length is believed only within the room: beyond is lied set and
  // output left as it was.
  template <typename Bytes, typename Call>
  static CK_RV fill(Bytes& output, Call call, bool& lied) {
    lied = false;
    CK_ULONG written = static_cast<CK_ULONG>(output.size());
    CK_RV rv = call(output.data(), &written);
    if (rv == CKR_BUFFER_TOO_SMALL) {
      if (written > kMaxOutputSize) {
        lied = true;
        return rv;
      }
      if (written > output.size()) output.assign(written, 0);
      written = static_cast<CK_ULONG>(output.size());
      rv = call(output.data(), &written);
    }
    if (rv != CKR_OK) return rv;
    if (written > output.size()) {
      lied = true;
      return rv;
    }
    output.resize(written);
    return rv;
  }
  // cipherCall encrypts (with the public key) or decrypts (with the private
  // key) on one session: NTE_BAD_DATA when the token says it wrote more than
  // its room, or asks for more room than kMaxOutputSize.
  SECURITY_STATUS cipherCall(bool encrypting, const Use& key, CK_MECHANISM& mechanism, const unsigned char* input,
                             std::size_t inputSize, SecretBytes& output, CK_RV* started = nullptr);
  // tokenOaep tries the token's own OAEP: false when it cannot be asked for
  // the padding (no MGF1 for its hash, no OAEP, or parameters it refused
  // before), so that the caller pads on the host; else status is the
  // answer. A refusal of the parameters at the start is remembered for the
  // token.
  bool tokenOaep(bool encrypting, const Use& key, const common::CipherPadding& padding, const unsigned char* input,
                 std::size_t inputSize, SecretBytes& output, SECURITY_STATUS& status);
  // prepareRsaSignature gives the data and mechanism of an RSA signature:
  // NTE_INVALID_PARAMETER for input too long for PKCS#1 or a salt too long
  // for the modulus, NTE_NOT_SUPPORTED for PSS with a hash PKCS#11 has no
  // MGF1 for (MD5) or a token without PSS.
  SECURITY_STATUS prepareRsaSignature(DWORD length, const common::SignaturePadding& padding,
                                      const unsigned char* hash, std::size_t hashSize, SecretBytes& data,
                                      CK_RSA_PKCS_PSS_PARAMS& pss, CK_MECHANISM& mechanism);

  const std::shared_ptr<Sessions> session_;
  const Algorithm* const algorithm_;
  const std::wstring name_;
  const bool named_;
  const bool overwrite_;

  mutable std::mutex lock_;  // guards every member below
  bool nameChecked_;
  bool finalized_ = false;
  bool hasPrivate_ = false;
  DWORD length_;
  DWORD exportPolicy_ = 0;
  DWORD keyUsage_ = NCRYPT_ALLOW_ALL_USAGES;
  PropertyMap persisted_;
  std::vector<unsigned char> dhParameters_;  // "DHParameters" as set
  PkeyPtr material_;                         // an import's numbers, until stored
  KeyObjects objects_;
  // Read or taken once and never changed after (operations use them
  // outside the lock).
  PkeyPtr public_;      // the public key's numbers
  SecretBytes modulus_;  // an RSA key's, big-endian in the modulus size
  SecretBytes point_;    // a curve key's public point, encoded once
};

// The properties' CKO_DATA value: the key's CKA_ID and its persisted
// properties. decodeProperties fails (false) for a value that is not one
// encodeProperties makes.
SecretBytes encodeProperties(const SecretBytes& id, const PropertyMap& properties);
bool decodeProperties(const SecretBytes& value, SecretBytes& id, PropertyMap& properties);

// kApplication is the CKA_APPLICATION of the properties' data objects.
extern const char kApplication[];

// nameBytes is a key name as a CKA_LABEL (UTF-8).
std::string nameBytes(const std::wstring& name);

}  // namespace keystore::pkcs11
