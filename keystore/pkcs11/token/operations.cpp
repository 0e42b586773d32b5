#include "token/operations.h"

#include <atomic>

#include "module/bounds.h"

namespace keystore::pkcs11 {
namespace {

// The three calls of an operation of each kind, for what decided it.
struct Calls {
  const char* start;
  const char* data;
  const char* final;
};

const Calls kCalls[] = {
    {"C_SignInit", "C_Sign", "C_SignFinal"},
    {"C_VerifyInit", "C_Verify", "C_VerifyFinal"},
    {"C_EncryptInit", "C_Encrypt", "C_EncryptFinal"},
    {"C_DecryptInit", "C_Decrypt", "C_DecryptFinal"},
};

// run starts an operation on the lease's session and makes it, ending it
// with its final call as operations.h says. The session must serve no other
// call while its operation may still be active, and is ended where it can
// be. After a failed data call the final call ends it; one that answers
// anything but success or CKR_OPERATION_NOT_INITIALIZED is asked once more,
// and only CKR_OPERATION_NOT_INITIALIZED then shows the operation ended.
// After CKR_BUFFER_TOO_SMALL, which leaves a single-part operation active
// (PKCS#11 says so), the data call is made once more into room for any
// result (finish), whose result goes unused: a final call belongs to an
// operation in parts (SoftHSM2 answers it CKR_OPERATION_NOT_INITIALIZED and
// keeps the operation active all the same; the TPM token's C_SignFinal after
// a C_SignInit and no data crashes the process), and a session closed with
// an operation active leaves the TPM token unable to destroy the key until
// the process ends. A start still refused as CKR_OPERATION_ACTIVE, and a
// data call still asking for more room, leave the session out of use.
// started, when given, gets the start's answer. The outcome is the start's
// when it failed, else the data call's.
template <typename Start, typename Make, typename Finish, typename End>
Outcome run(Sessions& sessions, Sessions::Lease& lease, OperationKind kind, Start start, Make make, Finish finish,
            End end, CK_RV* started = nullptr) {
  const Calls& calls = kCalls[static_cast<int>(kind)];
  std::atomic<CK_RV>& endedBy = sessions.memory().endedBy[static_cast<int>(kind)];
  CK_RV rv = start();
  if (rv == CKR_OPERATION_ACTIVE) {
    end();
    rv = start();
    if (rv == CKR_OPERATION_ACTIVE) lease.operationMayBeActive();
  }
  if (started != nullptr) *started = rv;
  if (rv != CKR_OK) return Outcome::of(calls.start, rv);
  rv = make();
  if (rv == CKR_BUFFER_TOO_SMALL) {
    if (finish() == CKR_BUFFER_TOO_SMALL) lease.operationMayBeActive();
  } else if (rv != CKR_OK && endedBy.load() != rv) {
    const CK_RV final = end();
    if (final == CKR_OPERATION_NOT_INITIALIZED) {
      endedBy.store(rv);
    } else if (final != CKR_OK && end() != CKR_OPERATION_NOT_INITIALIZED) {
      lease.operationMayBeActive();
    }
  }
  return Outcome::of(calls.data, rv);
}

// fill makes a data call that writes its result into output, as
// operations.h says: call(buffer, &length). finding gets what was wrong
// with a length the token gave.
template <typename Bytes, typename Call>
CK_RV fill(Bytes& output, Call call, Finding& finding) {
  finding = Finding::None;
  CK_ULONG written = static_cast<CK_ULONG>(output.size());
  CK_RV rv = call(output.data(), &written);
  if (rv == CKR_BUFFER_TOO_SMALL) {
    if (written > kMaxOutputSize) {
      finding = Finding::SizeBeyondBound;
      return rv;
    }
    if (written > output.size()) output.assign(written, 0);
    written = static_cast<CK_ULONG>(output.size());
    rv = call(output.data(), &written);
  }
  if (rv != CKR_OK) return rv;
  if (written > output.size()) {
    finding = Finding::LengthBeyondRoom;
    return rv;
  }
  output.resize(written);
  return rv;
}

// withFinding is the outcome of a data call in which fill found what was
// wrong.
Outcome withFinding(const Outcome& outcome, OperationKind kind, Finding finding) {
  if (finding == Finding::None) return outcome;
  return Outcome::found(kCalls[static_cast<int>(kind)].data, finding);
}

}  // namespace

Outcome sign(Sessions& sessions, CK_MECHANISM& mechanism, const OperationKey& key, const base::SecretBytes& data,
             std::vector<unsigned char>& signature) {
  ModuleCalls* f = sessions.functions();
  Sessions::Lease lease(sessions);
  if (!lease.ok()) return lease.outcome();
  const CK_SESSION_HANDLE session = lease.handle();
  const Sessions::StoreUseLock use = sessions.lockStoreForUse(key.tokenObject);
  const std::size_t room = signature.size();
  Finding finding = Finding::None;
  const Outcome outcome = run(
      sessions, lease, OperationKind::Sign, [&] { return f->C_SignInit(session, &mechanism, key.object); },
      [&] {
        return fill(
            signature,
            [&](CK_BYTE* out, CK_ULONG* written) {
              return f->C_Sign(session, const_cast<CK_BYTE*>(data.data()), static_cast<CK_ULONG>(data.size()), out,
                               written);
            },
            finding);
      },
      [&] {
        std::vector<unsigned char> scratch(kMaxOutputSize);
        CK_ULONG scratchSize = static_cast<CK_ULONG>(scratch.size());
        return f->C_Sign(session, const_cast<CK_BYTE*>(data.data()), static_cast<CK_ULONG>(data.size()),
                         scratch.data(), &scratchSize);
      },
      [&] {
        std::vector<unsigned char> scratch(room);
        CK_ULONG scratchSize = static_cast<CK_ULONG>(scratch.size());
        return f->C_SignFinal(session, scratch.data(), &scratchSize);
      });
  return withFinding(outcome, OperationKind::Sign, finding);
}

Outcome verify(Sessions& sessions, CK_MECHANISM& mechanism, const OperationKey& key, const base::SecretBytes& data,
               const unsigned char* signature, std::size_t signatureSize) {
  ModuleCalls* f = sessions.functions();
  Sessions::Lease lease(sessions);
  if (!lease.ok()) return lease.outcome();
  const CK_SESSION_HANDLE session = lease.handle();
  const Sessions::StoreUseLock use = sessions.lockStoreForUse(key.tokenObject);
  auto* given = const_cast<CK_BYTE*>(signature);
  return run(
      sessions, lease, OperationKind::Verify, [&] { return f->C_VerifyInit(session, &mechanism, key.object); },
      [&] {
        return f->C_Verify(session, const_cast<CK_BYTE*>(data.data()), static_cast<CK_ULONG>(data.size()), given,
                           static_cast<CK_ULONG>(signatureSize));
      },
      [] { return CKR_OK; },
      // Ended with a signature of one byte at least: the TPM token keeps a
      // verification of an empty signature active, and answers its final
      // call with an empty one CKR_ARGUMENTS_BAD too.
      [&] {
        std::vector<unsigned char> scratch(given, given + signatureSize);
        if (scratch.empty()) scratch.push_back(0);
        return f->C_VerifyFinal(session, scratch.data(), static_cast<CK_ULONG>(scratch.size()));
      });
}

Outcome cipher(Sessions& sessions, bool encrypting, CK_MECHANISM& mechanism, const OperationKey& key,
               const unsigned char* input, std::size_t inputSize, base::SecretBytes& output, CK_RV* started) {
  ModuleCalls* f = sessions.functions();
  auto* in = const_cast<CK_BYTE*>(input);
  Sessions::Lease lease(sessions);
  if (!lease.ok()) return lease.outcome();
  const CK_SESSION_HANDLE session = lease.handle();
  const Sessions::StoreUseLock use = sessions.lockStoreForUse(key.tokenObject);
  const OperationKind kind = encrypting ? OperationKind::Encrypt : OperationKind::Decrypt;
  Finding finding = Finding::None;
  const Outcome outcome = run(
      sessions, lease, kind,
      [&] {
        return encrypting ? f->C_EncryptInit(session, &mechanism, key.object)
                          : f->C_DecryptInit(session, &mechanism, key.object);
      },
      [&] {
        return fill(
            output,
            [&](CK_BYTE* out, CK_ULONG* written) {
              return encrypting ? f->C_Encrypt(session, in, static_cast<CK_ULONG>(inputSize), out, written)
                                : f->C_Decrypt(session, in, static_cast<CK_ULONG>(inputSize), out, written);
            },
            finding);
      },
      [&] {
        base::SecretBytes scratch(kMaxOutputSize);
        CK_ULONG size = static_cast<CK_ULONG>(scratch.size());
        return encrypting ? f->C_Encrypt(session, in, static_cast<CK_ULONG>(inputSize), scratch.data(), &size)
                          : f->C_Decrypt(session, in, static_cast<CK_ULONG>(inputSize), scratch.data(), &size);
      },
      [&] {
        base::SecretBytes scratch(output.size());
        CK_ULONG size = static_cast<CK_ULONG>(scratch.size());
        return encrypting ? f->C_EncryptFinal(session, scratch.data(), &size)
                          : f->C_DecryptFinal(session, scratch.data(), &size);
      },
      started);
  return withFinding(outcome, kind, finding);
}

Outcome generateKeyPair(Sessions& sessions, CK_MECHANISM& mechanism, Template& publicTemplate,
                        Template& privateTemplate, bool tokenObjects, CK_OBJECT_HANDLE& publicKey,
                        CK_OBJECT_HANDLE& privateKey) {
  std::vector<CK_ATTRIBUTE> p = publicTemplate.attributes(), k = privateTemplate.attributes();
  Sessions::Lease lease(sessions);
  if (!lease.ok()) return lease.outcome();
  const Sessions::StoreChangeLock change = sessions.lockStoreForChange(tokenObjects);
  const CK_RV rv =
      sessions.functions()->C_GenerateKeyPair(lease.handle(), &mechanism, p.data(), static_cast<CK_ULONG>(p.size()),
                                              k.data(), static_cast<CK_ULONG>(k.size()), &publicKey, &privateKey);
  if (rv == CKR_OK && !tokenObjects) sessions.madeSessionObjects(lease, {publicKey, privateKey});
  return Outcome::of("C_GenerateKeyPair", rv);
}

Outcome generateDhDomain(Sessions& sessions, CK_ULONG bits, base::SecretBytes& prime, base::SecretBytes& base) {
  Template domain;
  domain.number(CKA_CLASS, CKO_DOMAIN_PARAMETERS).number(CKA_KEY_TYPE, CKK_DH).number(CKA_PRIME_BITS, bits);
  domain.flag(CKA_TOKEN, false);
  std::vector<CK_ATTRIBUTE> a = domain.attributes();
  CK_MECHANISM mechanism{CKM_DH_PKCS_PARAMETER_GEN, nullptr, 0};
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  {
    Sessions::Lease lease(sessions);
    if (!lease.ok()) return lease.outcome();
    const Outcome made = Outcome::of("C_GenerateKey", sessions.functions()->C_GenerateKey(
                                                          lease.handle(), &mechanism, a.data(),
                                                          static_cast<CK_ULONG>(a.size()), &object));
    if (!made.ok()) return made;
  }
  std::vector<Value> values;
  Outcome read = sessions.read(object, {{CKA_PRIME, (bits + 7) / 8}, CKA_BASE}, values, /*tokenObject=*/false);
  if (read.ok() && (!values[0].readable || !values[1].readable)) {
    read = Outcome::found("C_GetAttributeValue", Finding::WrongValue);
  }
  sessions.destroy(object, /*tokenObject=*/false);
  if (!read.ok()) return read;
  prime = std::move(values[0].bytes);
  base = std::move(values[1].bytes);
  return Outcome();
}

Outcome setAttributes(Sessions& sessions, CK_OBJECT_HANDLE object, Template& values, bool tokenObject) {
  std::vector<CK_ATTRIBUTE> a = values.attributes();
  Sessions::Lease lease(sessions);
  if (!lease.ok()) return lease.outcome();
  const Sessions::StoreChangeLock change = sessions.lockStoreForChange(tokenObject);
  return Outcome::of("C_SetAttributeValue", sessions.functions()->C_SetAttributeValue(
                                                lease.handle(), object, a.data(), static_cast<CK_ULONG>(a.size())));
}

Outcome deriveKey(Sessions& sessions, CK_MECHANISM& mechanism, CK_OBJECT_HANDLE base, Template& secretTemplate,
                  bool tokenSecret, bool tokenBase, CK_OBJECT_HANDLE& secret) {
  std::vector<CK_ATTRIBUTE> a = secretTemplate.attributes();
  Sessions::Lease lease(sessions);
  if (!lease.ok()) return lease.outcome();
  // A token secret changes the token's objects; a session secret of a token
  // key only uses them.
  const Sessions::StoreChangeLock change = sessions.lockStoreForChange(tokenSecret);
  const Sessions::StoreUseLock use = sessions.lockStoreForUse(!tokenSecret && tokenBase);
  const CK_RV rv = sessions.functions()->C_DeriveKey(lease.handle(), &mechanism, base, a.data(),
                                                      static_cast<CK_ULONG>(a.size()), &secret);
  if (rv == CKR_OK && !tokenSecret) sessions.madeSessionObjects(lease, {secret});
  return Outcome::of("C_DeriveKey", rv);
}

}  // namespace keystore::pkcs11
