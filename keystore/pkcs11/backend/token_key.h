// token_key.h: one key of a token behind a key handle.
//
// A key is a pair of objects on the token, a private and a public key with
// one CKA_ID (or a public key alone), found by its CKA_LABEL, the key's
// name. A named key's objects are token objects; an unnamed key's are
// session objects, or, on a token that refuses session objects, token
// objects that the key destroys when its handle is released. Properties the
// caller persists ("Version", ...) live in a CKO_DATA object of application
// "varnok" whose label is the key's name; its value records the pair's
// CKA_ID, which ties it to the key (token/records.h).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend.h"
#include "key_properties.h"
#include "token/convert.h"
#include "token/objects.h"
#include "token/sessions.h"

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

  // open makes the key of what findKey (token/objects.h) found on the token.
  static SECURITY_STATUS open(std::shared_ptr<Sessions> sessions, const std::wstring& name, FoundKey found,
                              std::unique_ptr<Pkcs11Key>& key);
  // setMaterial gives an imported key its numbers, stored at finalization.
  void setMaterial(PkeyPtr pkey, bool hasPrivate);
  // setPoint gives an imported public curve key its point as the blob gave
  // it (0x04, X, Y), not decoded: stored at finalization as it came.
  void setPoint(SecretBytes point);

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
  SECURITY_STATUS agree(backend::Key& peer, std::unique_ptr<backend::Secret>& secret) override;

 private:
  // KeySnapshot is what an operation takes of the key under its lock, to
  // work with outside it.
  struct KeySnapshot {
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
    bool tokenObjects = false;
    DWORD length = 0;
    const SecretBytes* modulus = nullptr;  // when asked for: read once, then never changed
  };
  // snapshot takes it; withModulus reads the modulus first when it is not
  // known yet: its status when that fails.
  SECURITY_STATUS snapshot(KeySnapshot& out, bool withModulus);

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
  // uncompressed point (a DH key's are not kept). False for an RSA key of
  // a length outside the algorithm's range or, when the key's length is
  // known, of another length. Making OpenSSL keys and
  // reading numbers back out of them is most of the bridge's own work
  // where a call only reads the token.
  bool adoptPublicLocked(PkeyPtr pkey, SecretBytes bytes);
  // adoptModulusLocked keeps an RSA key's public numbers as read, its
  // length that of the modulus, and makes no OpenSSL key of them until one
  // is asked for (publicKeyLocked): false for a modulus of a length outside
  // the algorithm's range or, when the key's length is known, of another.
  bool adoptModulusLocked(SecretBytes modulus, SecretBytes exponent);
  // readPublicLocked reads the public numbers once, in one call, and gives
  // the key its length. Of a curve key read so it keeps the point alone
  // (checked to be one of the curve).
  SECURITY_STATUS readPublicLocked();
  // publicKeyLocked reads the public numbers and makes public_ of them:
  // NotTheKey, blamed on their reading, when they make no key.
  SECURITY_STATUS publicKeyLocked();
  // cipherCall encrypts (with the public key) or decrypts (with the private
  // key) into room of the modulus's size (token/operations.h).
  SECURITY_STATUS cipherCall(bool encrypting, const KeySnapshot& key, CK_MECHANISM& mechanism,
                             const unsigned char* input, std::size_t inputSize, SecretBytes& output,
                             CK_RV* started = nullptr);
  // tokenOaep tries the token's own OAEP: false when it cannot be asked for
  // the padding (no MGF1 for its hash, no OAEP, or parameters it refused
  // before), so that the caller pads on the host; else status is the
  // answer. A refusal of the parameters at the start is remembered for the
  // token.
  bool tokenOaep(bool encrypting, const KeySnapshot& key, const common::CipherPadding& padding, const unsigned char* input,
                 std::size_t inputSize, SecretBytes& output, SECURITY_STATUS& status);
  // prepareRsaSignature gives the data and mechanism of an RSA signature:
  // TooLong for input too long for PKCS#1 or a salt too long for the
  // modulus, Unsupported for PSS with a hash PKCS#11 has no MGF1 for (MD5) or
  // a token without PSS.
  enum class Prepared { Ready, TooLong, Unsupported };
  Prepared prepareRsaSignature(DWORD length, const common::SignaturePadding& padding, const unsigned char* hash,
                               std::size_t hashSize, SecretBytes& data, CK_RSA_PKCS_PSS_PARAMS& pss,
                               CK_MECHANISM& mechanism);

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
  bool lengthKnown_ = false;  // length_ is the key's own (generated or imported), not yet read
  DWORD exportPolicy_ = 0;
  DWORD keyUsage_ = NCRYPT_ALLOW_ALL_USAGES;
  PropertyMap persisted_;
  std::vector<unsigned char> dhParameters_;  // "DHParameters" as set
  PkeyPtr material_;                         // an import's numbers, until stored
  bool pointGiven_ = false;                  // an import's point (point_) as given
  KeyObjects objects_;
  // Read or taken once and never changed after (operations use them
  // outside the lock).
  PkeyPtr public_;      // the public key's numbers
  SecretBytes modulus_;  // an RSA key's, big-endian in the modulus size
  SecretBytes exponent_;  // an RSA key's as read, until public_ is made of it
  SecretBytes point_;    // a curve key's public point, encoded once
};

// lackingMechanism is the status of an operation the token has no mechanism
// for: NTE_NOT_SUPPORTED, or the failure of reading its mechanisms, which
// stays a failure for every call that needs them.
SECURITY_STATUS lackingMechanism(Sessions& sessions);

}  // namespace keystore::pkcs11
