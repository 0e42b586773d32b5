// operations.h: what a key does on its token: make its objects, and the
// cryptographic operations, each call on a session of the calling thread's
// own (a lease, sessions.h).
//
// An operation is started (C_SignInit, ...), made with one data call
// (C_Sign, ...), and, when it fails or is found still active at its start,
// ended with its final call (C_SignFinal, ...): the TPM token keeps a failed
// C_Decrypt active, and its session refuses every later start until then. A
// failure after which the token is known to end the operation itself
// (TokenMemory::endedBy) is not ended again.
//
// A data call that writes a result writes it into room the caller sized. A
// token that answers CKR_BUFFER_TOO_SMALL for that room is asked once more,
// with the room it names (never less than before, at most kMaxOutputSize:
// beyond is SizeBeyondBound); its answer then stands, so a second
// CKR_BUFFER_TOO_SMALL is the token's failure. The result's length is
// believed only within the room: beyond is LengthBeyondRoom, and the output
// is left as it was.
#pragma once

#include <cstddef>
#include <vector>

#include "module/outcome.h"
#include "module/p11.h"
#include "secret_bytes.h"
#include "token/attributes.h"
#include "token/sessions.h"

namespace keystore::pkcs11 {

// OperationKey is the object an operation uses, and whether it is a token
// object (whose use waits while the token's stored objects change).
struct OperationKey {
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  bool tokenObject = true;
};

// sign signs data into signature, whose size is its room.
Outcome sign(Sessions& sessions, CK_MECHANISM& mechanism, const OperationKey& key, const base::SecretBytes& data,
             std::vector<unsigned char>& signature);
// verify verifies a signature of data as given.
Outcome verify(Sessions& sessions, CK_MECHANISM& mechanism, const OperationKey& key, const base::SecretBytes& data,
               const unsigned char* signature, std::size_t signatureSize);
// cipher encrypts (with a public key) or decrypts (with a private key) input
// into output, whose size is its room. started, when given, gets the
// answer of the operation's start.
Outcome cipher(Sessions& sessions, bool encrypting, CK_MECHANISM& mechanism, const OperationKey& key,
               const unsigned char* input, std::size_t inputSize, base::SecretBytes& output,
               CK_RV* started = nullptr);

// generateKeyPair generates a key pair of the templates; tokenObjects: they
// make token objects.
Outcome generateKeyPair(Sessions& sessions, CK_MECHANISM& mechanism, Template& publicTemplate,
                        Template& privateTemplate, bool tokenObjects, CK_OBJECT_HANDLE& publicKey,
                        CK_OBJECT_HANDLE& privateKey);
// generateDhDomain has the token generate DH domain parameters of a prime
// of bits (CKM_DH_PKCS_PARAMETER_GEN) into a session object, reads the prime
// and the base, and destroys the object.
Outcome generateDhDomain(Sessions& sessions, CK_ULONG bits, base::SecretBytes& prime, base::SecretBytes& base);
// setAttributes changes attributes of an object, as the token allows;
// tokenObject: it is one.
Outcome setAttributes(Sessions& sessions, CK_OBJECT_HANDLE object, Template& values, bool tokenObject);
// deriveKey derives a key of the template from base; tokenSecret: the
// template makes a token object; tokenBase: base is one.
Outcome deriveKey(Sessions& sessions, CK_MECHANISM& mechanism, CK_OBJECT_HANDLE base, Template& secretTemplate,
                  bool tokenSecret, bool tokenBase, CK_OBJECT_HANDLE& secret);

}  // namespace keystore::pkcs11
