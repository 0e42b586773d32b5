// Flags: each documented flag alone is taken where the function takes it
// (NCRYPT_SILENT_FLAG everywhere, the persist flags on properties,
// NCRYPT_NO_KEY_VALIDATION on finalization, the padding flags, the legacy
// key specs), a padding record with flags 0 is ignored, and a flag no
// function defines gives NTE_BAD_FLAGS (a warning only where the
// documentation leaves the flags to the provider: export, import,
// agreement, deletion).
#include <functional>

#include "calls.h"
#include "sections.h"
#include "utf8.h"

namespace contract {
namespace {

using Flagged = std::function<SECURITY_STATUS(DWORD flags)>;

// The text of kUndefinedFlag for the call labels. It is written by hand, so a change of that
// constant has to be made here too.
const char kUndefined[] = "0x00800000";

// alone checks a flag alone: the call's answer with it must be its answer
// without it (or NTE_SILENT_CONTEXT for the silent flag, when the call
// would need the user).
void alone(Context& context, const std::string& call, DWORD flag, const Flagged& f) {
  // The call is made twice, first plain and then with the flag, so it must be repeatable. A
  // callback that fills a buffer of its caller leaves there what the second call wrote.
  const SECURITY_STATUS without = f(0);
  const SECURITY_STATUS with = f(flag);
  // The two answers are compared with each other, not with success: a call that fails the same way
  // both times still shows that the flag changed nothing.
  Verdict verdict = with == without ? Verdict::Kept : Verdict::Failed;
  if (flag == NCRYPT_SILENT_FLAG && with == NTE_SILENT_CONTEXT) verdict = Verdict::Kept;
  // Comes last because two equal NTE_NOT_SUPPORTED answers were marked as kept above, though they
  // say nothing about the flag.
  if (with == without && with == NTE_NOT_SUPPORTED) verdict = Verdict::NotSupported;
  context.add("flag alone", call, "the answer without it (" + statusName(without) + ")", verdict, statusName(with));
}

// undefinedAnswer judges the answer to a flag no function defines; base is
// the answer to the same call without it. A function the provider does not
// do at all (both answers NTE_NOT_SUPPORTED) is not supported.
void undefinedAnswer(Context& context, const std::string& call, SECURITY_STATUS status, bool leftToProvider,
                     SECURITY_STATUS base) {
  // Later lines override earlier ones. If the flag is accepted with status 0, the verdict is a
  // warning where the flags are left to the provider and a failure elsewhere.
  Verdict verdict = Verdict::Kept;
  if (status != NTE_BAD_FLAGS) verdict = leftToProvider ? Verdict::Warned : Verdict::Failed;
  // NTE_NOT_SUPPORTED excuses the provider only if the plain call gives it too. If the plain call
  // works, that answer is just a wrong status for a bad flag.
  if (status == NTE_NOT_SUPPORTED && base == NTE_NOT_SUPPORTED) verdict = Verdict::NotSupported;
  context.add("undefined flag", call, "NTE_BAD_FLAGS", verdict,
              status == 0 ? "accepted: ERROR_SUCCESS" : statusName(status));
}

// undefined makes a call with a flag no function defines, and without it
// where the answer with it does not tell the two apart.
void undefined(Context& context, const std::string& call, bool leftToProvider, const Flagged& f) {
  // The plain call is made only after NTE_NOT_SUPPORTED, the one answer for which the base
  // matters; otherwise the 0 passed as base has no effect on the verdict.
  const SECURITY_STATUS status = f(kUndefinedFlag);
  undefinedAnswer(context, call, status, leftToProvider, status == NTE_NOT_SUPPORTED ? f(0) : 0);
}


// The null name makes the key ephemeral. It is never finalized, so the check covers the creation
// flags alone and leaves nothing stored.
SECURITY_STATUS createEphemeral(Context& context, DWORD flags) {
  NCRYPT_KEY_HANDLE key = 0;
  const SECURITY_STATUS status = watched::NCryptCreatePersistedKey(context.provider(), &key, context.cheapAlgorithm(),
                                                                   nullptr, /*dwLegacyKeySpec=*/0, flags);
  if (status == 0) freeKey(key);
  return status;
}

// Takes one step of a new enumeration and gives back both the record and the state, whatever the
// status, so that repeated calls do not pile up memory.
SECURITY_STATUS firstKey(NCRYPT_PROV_HANDLE provider, DWORD flags) {
  keystore::NCryptKeyName* record = nullptr;
  void* state = nullptr;
  const SECURITY_STATUS status = watched::NCryptEnumKeys(provider, nullptr, &record, &state, flags);
  if (record != nullptr) watched::NCryptFreeBuffer(record);
  if (state != nullptr) watched::NCryptFreeBuffer(state);
  // The end of an empty listing is the same answer as a key.
  return status == NTE_NO_MORE_ITEMS ? 0 : status;
}

// Operation class 0 asks for algorithms of all classes. Only the status counts here, so the list
// goes straight back.
SECURITY_STATUS algorithmList(NCRYPT_PROV_HANDLE provider, DWORD flags) {
  DWORD count = 0;
  keystore::NCryptAlgorithmName* list = nullptr;
  const SECURITY_STATUS status = watched::NCryptEnumAlgorithms(provider, 0, &count, &list, flags);
  if (list != nullptr) watched::NCryptFreeBuffer(list);
  return status;
}

// Opens by name, so the key must be a stored one; callers test for an empty name first.
SECURITY_STATUS openKey(Context& context, const Made& key, DWORD legacyKeySpec, DWORD flags) {
  NCRYPT_KEY_HANDLE opened = 0;
  const SECURITY_STATUS status =
      watched::NCryptOpenKey(context.provider(), &opened, key.name.c_str(), legacyKeySpec, flags);
  if (status == 0) freeKey(opened);
  return status;
}

// The blob is exported without the flags under test, which go to the import alone. If the export
// fails, its status is the answer and no import is made.
SECURITY_STATUS importPublic(Context& context, DWORD flags) {
  Bytes blob;
  SECURITY_STATUS status = exportBlob(context.rsa.handle, BCRYPT_RSAPUBLIC_BLOB, blob);
  if (status != 0) return status;
  NCRYPT_KEY_HANDLE key = 0;
  status = watched::NCryptImportKey(context.provider(), 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, &key, blob.data(),
                                    static_cast<DWORD>(blob.size()), flags);
  if (status == 0) freeKey(key);
  return status;
}

// The ECDH key agrees with itself, serving as both the private and the public side, so no second
// key is needed. With a non-null kept, a successful call hands the secret to the caller, who must
// free it; otherwise it is freed here.
SECURITY_STATUS agree(Context& context, DWORD flags, NCRYPT_SECRET_HANDLE* kept = nullptr) {
  NCRYPT_SECRET_HANDLE secret = 0;
  const SECURITY_STATUS status =
      watched::NCryptSecretAgreement(context.ecdh.handle, context.ecdh.handle, &secret, flags);
  if (status == 0 && kept != nullptr) {
    *kept = secret;
  } else if (status == 0) {
    freeKey(secret);
  }
  return status;
}

// Passes no output buffer, so the provider is asked only for the size of the result and no derived
// bytes are written.
SECURITY_STATUS derive(NCRYPT_SECRET_HANDLE secret, DWORD flags) {
  DWORD size = 0;
  return watched::NCryptDeriveKey(secret, BCRYPT_KDF_RAW_SECRET, nullptr, nullptr, 0, &size, flags);
}

// The flags the silent flag is checked with, and the undefined one, on the
// calls of a stored key of the flags' own.
void keyFlags(Context& context) {
  // Takes one named key through creation, properties, finalization and deletion. Finalization and
  // deletion each work only once, so both are tried with the undefined flag first: a provider that
  // refuses it leaves the key ready for the silent call, and one that accepts it has used up the
  // step.
  const wchar_t* algorithm = context.cheapAlgorithm();
  const std::wstring name = context.keyName("FLAGS");
  const std::string what = base::toUtf8(algorithm) + " key " + shown(name);
  NCRYPT_KEY_HANDLE key = 0;
  SECURITY_STATUS status = watched::NCryptCreatePersistedKey(context.provider(), &key, algorithm, name.c_str(),
                                                             /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
  // Without a key none of the later calls can be made, so one line stands for them all.
  if (status != 0) {
    context.add("flag alone", "NCryptSetProperty(" + what + ", Export Policy, SILENT)", "ERROR_SUCCESS",
                Verdict::NotSupported, "no key: NCryptCreatePersistedKey " + statusName(status));
    return;
  }
  // Export policy 0 is the default: setting it changes nothing.
  const std::string set = "NCryptSetProperty(" + what + ", not finalized, Export Policy, ";
  // This answer is kept because it serves below as the base for the same call with the undefined
  // flag.
  const SECURITY_STATUS silent = setDword(key, NCRYPT_EXPORT_POLICY_PROPERTY, 0, NCRYPT_SILENT_FLAG);
  context.expect("flag alone", set + "SILENT)", 0, silent);
  const SECURITY_STATUS persist = setDword(key, NCRYPT_EXPORT_POLICY_PROPERTY, 0, NCRYPT_PERSIST_FLAG);
  // Only NTE_BAD_FLAGS shows that the flag itself was refused and fails the check. Another error
  // may have a different cause and gives a warning.
  context.add("flag alone", set + "PERSIST)", "ERROR_SUCCESS",
              persist == 0 ? Verdict::Kept : persist == NTE_BAD_FLAGS ? Verdict::Failed : Verdict::Warned,
              statusName(persist));
  const SECURITY_STATUS persistOnly = setDword(key, NCRYPT_EXPORT_POLICY_PROPERTY, 0, NCRYPT_PERSIST_ONLY_FLAG);
  context.add("flag alone", set + "PERSIST_ONLY)", "not NTE_BAD_FLAGS",
              persistOnly == 0 ? Verdict::Kept : persistOnly == NTE_BAD_FLAGS ? Verdict::Failed : Verdict::Warned,
              statusName(persistOnly));
  undefinedAnswer(context, set + kUndefined + ")", setDword(key, NCRYPT_EXPORT_POLICY_PROPERTY, 0, kUndefinedFlag),
                  false, silent);

  const SECURITY_STATUS odd = watched::NCryptFinalizeKey(key, kUndefinedFlag);
  const std::string finalizeSilent = "NCryptFinalizeKey(" + what + ", SILENT)";
  // On this path status is still 0 from the creation, so the test after this block sees a
  // finalized key and goes on to the deletion.
  if (odd == 0) {
    undefinedAnswer(context, "NCryptFinalizeKey(" + what + ", " + kUndefined + ")", odd, false, 0);
    context.add("flag alone", finalizeSilent, "ERROR_SUCCESS", Verdict::NotSupported,
                "finalized already, with the undefined flag");
  } else {
    // The silent finalization doubles as the base for the undefined flag: if both answer
    // NTE_NOT_SUPPORTED, the function counts as not supported instead of failed.
    status = watched::NCryptFinalizeKey(key, NCRYPT_SILENT_FLAG);
    undefinedAnswer(context, "NCryptFinalizeKey(" + what + ", " + kUndefined + ")", odd, false, status);
    context.expect("flag alone", finalizeSilent, 0, status);
  }
  // Neither call finalized the key, so there is nothing stored to delete and only the handle has
  // to go.
  if (odd != 0 && status != 0) {
    freeKey(key);
    return;
  }
  // Recorded once the key is finalized and before any deletion is tried. If both deletions below
  // fail, deleteStored still finds the name and opens the key by it.
  context.remember(name);
  const SECURITY_STATUS deletedOdd = watched::NCryptDeleteKey(key, kUndefinedFlag);
  const std::string deleteOdd = "NCryptDeleteKey(" + what + ", " + kUndefined + ")";
  // A successful deletion also frees the handle, so the key must not be used again on this path,
  // and its name has to be forgotten or the cleanup would look for a key that is gone.
  if (deletedOdd == 0) {
    undefinedAnswer(context, deleteOdd, deletedOdd, true, 0);
    context.forget(name);
    context.add("flag alone", "NCryptDeleteKey(" + what + ", SILENT)", "ERROR_SUCCESS", Verdict::NotSupported,
                "deleted already, with the undefined flag");
    return;
  }
  status = watched::NCryptDeleteKey(key, NCRYPT_SILENT_FLAG);
  undefinedAnswer(context, deleteOdd, deletedOdd, true, status);
  context.expect("flag alone", "NCryptDeleteKey(" + what + ", SILENT)", 0, status);
  // After a failure the handle is still the item's and is freed here, while the name stays
  // recorded so that the cleanup tries again.
  if (status == 0) {
    context.forget(name);
  } else {
    freeKey(key);
  }
}

// Uses an ephemeral key of its own, because the flag belongs to finalization and the item's other
// keys are past that. One status carries the first failure of creation or finalization into the
// check.
void noValidation(Context& context) {
  NCRYPT_KEY_HANDLE key = 0;
  const wchar_t* algorithm = context.cheapAlgorithm();
  SECURITY_STATUS status = watched::NCryptCreatePersistedKey(context.provider(), &key, algorithm, nullptr,
                                                             /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
  if (status == 0) status = watched::NCryptFinalizeKey(key, NCRYPT_NO_KEY_VALIDATION);
  freeKey(key);
  context.expect("flag alone", "NCryptFinalizeKey(" + base::toUtf8(algorithm) + " key, NO_KEY_VALIDATION)", 0, status);
}

// These records are not const because the padding argument is a plain void pointer.
keystore::BCRYPT_PKCS1_PADDING_INFO kPkcs1Sha256{L"SHA256"};
// The salt length of 32 bytes equals the length of a SHA-256 hash.
keystore::BCRYPT_PSS_PADDING_INFO kPssSha256{L"SHA256", 32};
keystore::BCRYPT_OAEP_PADDING_INFO kOaepSha1{L"SHA1", nullptr, 0};

// paddings checks each padding flag alone on the RSA key: encryption and
// decryption with none, PKCS#1 and OAEP; signing and verification with
// PKCS#1 and PSS.
void paddings(Context& context) {
  const NCRYPT_KEY_HANDLE key = context.rsa.handle;
  DWORD modulus = 0;
  Bytes probe = fixedPlaintext();
  // With no output buffer the call gives the size of the ciphertext, which for RSA is the modulus
  // length in bytes: 256 for a 2048-bit key. If the call fails or the size is outside 64 to 4096,
  // the length property is used instead.
  if (watched::NCryptEncrypt(key, probe.data(), static_cast<DWORD>(probe.size()), nullptr, nullptr, 0, &modulus,
                             NCRYPT_PAD_PKCS1_FLAG) != 0 ||
      modulus < 64 || modulus > 4096) {
    // The property is in bits, so the next line rounds it up to bytes: 2048 gives (2048 + 7) / 8 =
    // 256.
    readDword(key, NCRYPT_LENGTH_PROPERTY, modulus);
    modulus = (modulus + 7) / 8;
  }
  struct Cipher {
    const char* name;
    DWORD flag;
    void* info;
  };
  const Cipher ciphers[] = {{"NO_PADDING", NCRYPT_NO_PADDING_FLAG, nullptr},
                            {"PKCS1", NCRYPT_PAD_PKCS1_FLAG, nullptr},
                            {"OAEP SHA1", NCRYPT_PAD_OAEP_FLAG, &kOaepSha1}};
  for (const Cipher& cipher : ciphers) {
    Bytes input = fixedPlaintext();
    if (cipher.flag == NCRYPT_NO_PADDING_FLAG) {
      // A whole block below the modulus: a zero byte first.
      input.assign(modulus, 0);
      // For a 256-byte modulus, byte 0 stays zero, the text starts at byte 1 and zeros fill the
      // rest. The text must be at least one byte shorter than the modulus for the copy to fit.
      const Bytes& text = fixedPlaintext();
      std::copy(text.begin(), text.end(), input.begin() + 1);
    }
    // The provider is told of 16 bytes more than the modulus, 272 for a 2048-bit key. The buffer
    // is larger still by kSlack, which the call does not know about.
    const DWORD room = modulus + 16;
    Bytes ciphertext(room + kSlack, 0);
    DWORD size = 0;
    SECURITY_STATUS status = watched::NCryptEncrypt(key, input.data(), static_cast<DWORD>(input.size()), cipher.info,
                                                    ciphertext.data(), room, &size, cipher.flag);
    context.expect("flag alone", std::string("NCryptEncrypt(RSA key, ") + cipher.name + ")", 0, status);
    // Without a ciphertext there is nothing to decrypt, so this padding gets no decryption line.
    if (status != 0) continue;
    // The size comes from the provider and may be larger than the room it was given. The smaller
    // of the two keeps the data within what the call was allowed to write.
    ciphertext.resize(std::min(size, room));
    Bytes output(room + kSlack, 0);
    status = watched::NCryptDecrypt(key, ciphertext.data(), static_cast<DWORD>(ciphertext.size()), cipher.info,
                                    output.data(), room, &size, cipher.flag);
    output.resize(std::min(size, room));
    // Compares the length as well as the bytes. Without padding the input is the whole block, so
    // the leading zero and the trailing zeros must come back too.
    const bool same = output == input;
    // Success with the wrong bytes is a failure, and the result text then says so, since the
    // status alone would look right.
    context.add("flag alone", std::string("NCryptDecrypt(RSA key, ") + cipher.name + ")", "ERROR_SUCCESS, the plaintext",
                status == 0 && same ? Verdict::Kept : status == NTE_NOT_SUPPORTED ? Verdict::NotSupported : Verdict::Failed,
                statusName(status) + (status == 0 && !same ? ", not the plaintext" : ""));
  }
  struct Signature {
    const char* name;
    DWORD flag;
    void* info;
  };
  const Signature signatures[] = {{"PKCS1 SHA256", NCRYPT_PAD_PKCS1_FLAG, &kPkcs1Sha256},
                                  {"PSS SHA256", NCRYPT_PAD_PSS_FLAG, &kPssSha256}};
  // Signs a fixed hash and has the same key verify the result with the same padding record and
  // flag. A failed signature skips its verification.
  for (const Signature& signature : signatures) {
    Bytes hash = fixedHash();
    const DWORD room = modulus + 16;
    Bytes output(room + kSlack, 0);
    DWORD size = 0;
    SECURITY_STATUS status = watched::NCryptSignHash(key, signature.info, hash.data(), static_cast<DWORD>(hash.size()),
                                                     output.data(), room, &size, signature.flag);
    context.expect("flag alone", std::string("NCryptSignHash(RSA key, ") + signature.name + ")", 0, status);
    if (status != 0) continue;
    output.resize(std::min(size, room));
    status = watched::NCryptVerifySignature(key, signature.info, hash.data(), static_cast<DWORD>(hash.size()),
                                            output.data(), static_cast<DWORD>(output.size()), signature.flag);
    context.expect("flag alone", std::string("NCryptVerifySignature(RSA key, ") + signature.name + ")", 0, status);
  }
}

// Compares each call with and without the silent flag. The calls that need only the provider come
// first, so they are still checked when the RSA key could not be made.
void silentEverywhere(Context& context) {
  const NCRYPT_PROV_HANDLE provider = context.provider();
  alone(context, "NCryptIsAlgSupported(RSA, SILENT)", NCRYPT_SILENT_FLAG,
        [provider](DWORD flags) { return watched::NCryptIsAlgSupported(provider, L"RSA", flags); });
  alone(context, "NCryptEnumAlgorithms(all, SILENT)", NCRYPT_SILENT_FLAG,
        [provider](DWORD flags) { return algorithmList(provider, flags); });
  alone(context, "NCryptEnumKeys(SILENT)", NCRYPT_SILENT_FLAG, [provider](DWORD flags) { return firstKey(provider, flags); });
  alone(context, std::string("NCryptCreatePersistedKey(") + base::toUtf8(context.cheapAlgorithm()) + ", ephemeral, SILENT)",
        NCRYPT_SILENT_FLAG, [&context](DWORD flags) { return createEphemeral(context, flags); });
  if (!context.rsa.ok()) return;
  const Made& rsa = context.rsa;
  // An unnamed key cannot be opened again, so the check needs a stored one.
  if (!rsa.name.empty()) {
    alone(context, "NCryptOpenKey(RSA key, SILENT)", NCRYPT_SILENT_FLAG,
          [&](DWORD flags) { return openKey(context, rsa, 0, flags); });
  }
  alone(context, "NCryptGetProperty(RSA key, Length, SILENT)", NCRYPT_SILENT_FLAG, [&rsa](DWORD flags) {
    DWORD length = 0;
    return readDword(rsa.handle, NCRYPT_LENGTH_PROPERTY, length, flags);
  });
  alone(context, "NCryptExportKey(RSA key, RSAPUBLICBLOB, SILENT)", NCRYPT_SILENT_FLAG, [&rsa](DWORD flags) {
    Bytes blob;
    return exportBlob(rsa.handle, BCRYPT_RSAPUBLIC_BLOB, blob, flags);
  });
  alone(context, "NCryptImportKey(RSAPUBLICBLOB, ephemeral, SILENT)", NCRYPT_SILENT_FLAG,
        [&context](DWORD flags) { return importPublic(context, flags); });
  // Declared outside the callback so that the ciphertext outlives it: what the encryption check
  // leaves here is the input of the decryption check, which is skipped if this stays empty.
  Bytes ciphertext;
  alone(context, "NCryptEncrypt(RSA key, PKCS1 | SILENT)", NCRYPT_SILENT_FLAG,
        [&](DWORD flags) { return encrypt(rsa.handle, fixedPlaintext(), ciphertext, flags); });
  if (!ciphertext.empty()) {
    alone(context, "NCryptDecrypt(RSA key, PKCS1 | SILENT)", NCRYPT_SILENT_FLAG, [&](DWORD flags) {
      Bytes plaintext;
      return decrypt(rsa.handle, ciphertext, plaintext, flags);
    });
  }
  // Handed on in the same way, from the signing check to the verification.
  Bytes signature;
  alone(context, "NCryptSignHash(RSA key, PKCS1 | SILENT)", NCRYPT_SILENT_FLAG,
        [&](DWORD flags) { return signHash(rsa.handle, true, signature, flags); });
  if (!signature.empty()) {
    alone(context, "NCryptVerifySignature(RSA key, PKCS1 | SILENT)", NCRYPT_SILENT_FLAG,
          [&](DWORD flags) { return verifyHash(rsa.handle, true, signature, flags); });
  }
}

// Covers the secret agreement and then the derivation from its secret. An accepted undefined flag
// is only a warning for the agreement but a failure for the derivation.
void agreementFlags(Context& context) {
  if (!context.ecdh.ok()) return;
  alone(context, "NCryptSecretAgreement(ECDH key, SILENT)", NCRYPT_SILENT_FLAG,
        [&context](DWORD flags) { return agree(context, flags); });
  undefined(context, std::string("NCryptSecretAgreement(ECDH key, ") + kUndefined + ")", true,
            [&context](DWORD flags) { return agree(context, flags); });
  // The checks above freed their own secrets, so one more agreement without flags makes the secret
  // that both derivation checks share. It is owned here and freed at the end.
  NCRYPT_SECRET_HANDLE secret = 0;
  if (agree(context, 0, &secret) != 0) return;
  alone(context, "NCryptDeriveKey(TRUNCATE, SILENT)", NCRYPT_SILENT_FLAG,
        [secret](DWORD flags) { return derive(secret, flags); });
  undefined(context, std::string("NCryptDeriveKey(TRUNCATE, ") + kUndefined + ")", false,
            [secret](DWORD flags) { return derive(secret, flags); });
  freeKey(secret);
}

// Opens the same stored key with each of the three values and expects success every time, also
// where the value does not match how the key was made.
void legacyKeySpecs(Context& context) {
  if (!context.rsa.ok() || context.rsa.name.empty()) return;
  const std::pair<DWORD, const char*> specs[] = {{0, "0"}, {AT_KEYEXCHANGE, "AT_KEYEXCHANGE"}, {AT_SIGNATURE, "AT_SIGNATURE"}};
  for (const auto& [spec, name] : specs) {
    context.expect("legacy key spec", std::string("NCryptOpenKey(RSA key, dwLegacyKeySpec ") + name + ")", 0,
                   openKey(context, context.rsa, spec, 0));
  }
}

// Signs the same hash twice with flags 0, first without and then with a PKCS#1 record. ECDSA uses
// no padding, so the record should make no difference; the first call shows whether plain signing
// works at all.
void paddingRecordIgnored(Context& context) {
  if (!context.ecdsa.ok()) return;
  Bytes hash = fixedHash();
  unsigned char output[256];
  DWORD size = 0;
  // The size passed leaves kSlack bytes of the array unannounced. A P-256 signature takes 64
  // bytes.
  context.expect("padding flags 0", "NCryptSignHash(ECDSA key, no padding record, flags 0)", 0,
                 watched::NCryptSignHash(context.ecdsa.handle, nullptr, hash.data(), static_cast<DWORD>(hash.size()),
                                         output, sizeof output - kSlack, &size, /*dwFlags=*/0));
  const SECURITY_STATUS status =
      watched::NCryptSignHash(context.ecdsa.handle, &kPkcs1Sha256, hash.data(), static_cast<DWORD>(hash.size()),
                              output, sizeof output - kSlack, &size, /*dwFlags=*/0);
  // The documentation has callers pass none; a provider that refuses one
  // broke a signing tool.
  context.add("padding flags 0", "NCryptSignHash(ECDSA key, a PKCS1 padding record, flags 0)",
              "ERROR_SUCCESS: the record ignored", status == 0 ? Verdict::Kept : Verdict::Warned, statusName(status));
}

void undefinedEverywhere(Context& context) {
  const NCRYPT_PROV_HANDLE provider = context.provider();
  // Brings the closing bracket along, so each label below ends with it.
  const std::string odd = std::string(kUndefined) + ")";
  // The provider was opened with the flag before the item began, so only the recorded statuses are
  // judged here. The second handle, opened by the same name with flags 0, gives the base.
  undefinedAnswer(context, "NCryptOpenStorageProvider(" + odd, context.target().undefinedFlagStatus, false,
                  context.target().secondStatus);
  undefined(context, "NCryptIsAlgSupported(RSA, " + odd, false,
            [provider](DWORD flags) { return watched::NCryptIsAlgSupported(provider, L"RSA", flags); });
  undefined(context, "NCryptEnumAlgorithms(all, " + odd, false,
            [provider](DWORD flags) { return algorithmList(provider, flags); });
  undefined(context, "NCryptEnumKeys(" + odd, false, [provider](DWORD flags) { return firstKey(provider, flags); });
  undefined(context, "NCryptCreatePersistedKey(ephemeral, " + odd, false,
            [&context](DWORD flags) { return createEphemeral(context, flags); });
  // Everything from here on works on the RSA key.
  if (!context.rsa.ok()) return;
  const Made& rsa = context.rsa;
  if (!rsa.name.empty()) {
    undefined(context, "NCryptOpenKey(RSA key, " + odd, false,
              [&](DWORD flags) { return openKey(context, rsa, 0, flags); });
  }
  undefined(context, "NCryptGetProperty(RSA key, Length, " + odd, false, [&rsa](DWORD flags) {
    DWORD length = 0;
    return readDword(rsa.handle, NCRYPT_LENGTH_PROPERTY, length, flags);
  });
  // Passing true makes an accepted flag a warning, as for the import below; the other calls here
  // count it as a failure.
  undefined(context, "NCryptExportKey(RSA key, RSAPUBLICBLOB, " + odd, true, [&rsa](DWORD flags) {
    Bytes blob;
    return exportBlob(rsa.handle, BCRYPT_RSAPUBLIC_BLOB, blob, flags);
  });
  undefined(context, "NCryptImportKey(RSAPUBLICBLOB, " + odd, true,
            [&context](DWORD flags) { return importPublic(context, flags); });
  undefined(context, "NCryptEncrypt(RSA key, PKCS1 | " + odd, false, [&rsa](DWORD flags) {
    Bytes ciphertext;
    return encrypt(rsa.handle, fixedPlaintext(), ciphertext, flags);
  });
  // Made without the flag, so that the decryption is the only call that sees it. If the encryption
  // fails, the decryption check is left out.
  Bytes ciphertext;
  if (encrypt(rsa.handle, fixedPlaintext(), ciphertext) == 0) {
    undefined(context, "NCryptDecrypt(RSA key, PKCS1 | " + odd, false, [&](DWORD flags) {
      Bytes plaintext;
      return decrypt(rsa.handle, ciphertext, plaintext, flags);
    });
  }
  undefined(context, "NCryptSignHash(RSA key, PKCS1 | " + odd, false, [&rsa](DWORD flags) {
    Bytes signature;
    return signHash(rsa.handle, true, signature, flags);
  });
  // Likewise signed without the flag, so the verification gets a proper signature and its answer
  // depends on the flag alone.
  Bytes signature;
  if (signHash(rsa.handle, true, signature) == 0) {
    undefined(context, "NCryptVerifySignature(RSA key, PKCS1 | " + odd, false,
              [&](DWORD flags) { return verifyHash(rsa.handle, true, signature, flags); });
  }
}

}  // namespace

// Runs the silent checks first, then the flags of single functions, and the undefined flag on the
// remaining calls last. A stop is noticed only between these groups; keyFlags runs to its end once
// begun, so it reaches its own deletion.
void checkFlags(Context& context) {
  context.section("flags");
  silentEverywhere(context);
  if (context.stopping()) return;
  keyFlags(context);
  noValidation(context);
  if (context.rsa.ok()) {
    // Asks for the stored value only. A provider may hold none for this property, so NTE_NOT_FOUND
    // is as good as success, and only NTE_BAD_FLAGS means that the flag was refused.
    DWORD policy = 0;
    const SECURITY_STATUS status =
        readDword(context.rsa.handle, NCRYPT_EXPORT_POLICY_PROPERTY, policy, NCRYPT_PERSIST_ONLY_FLAG);
    context.add("flag alone", "NCryptGetProperty(RSA key, Export Policy, PERSIST_ONLY)",
                "ERROR_SUCCESS or NTE_NOT_FOUND",
                status == 0 || status == NTE_NOT_FOUND ? Verdict::Kept
                : status == NTE_BAD_FLAGS              ? Verdict::Failed
                                                       : Verdict::Warned,
                statusName(status));
    paddings(context);
  }
  if (context.stopping()) return;
  agreementFlags(context);
  legacyKeySpecs(context);
  paddingRecordIgnored(context);
  undefinedEverywhere(context);
}

}  // namespace contract
