// Policies: the export policy matrix (public blobs always, plaintext
// private blobs only with NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG), a finalized
// key's policy that may not be loosened, and the usage matrix (a key
// refuses what its "Key Usage" does not allow); each again on the keys
// reopened from the second provider handle.
#include "calls.h"
#include "sections.h"

namespace contract {
namespace {

std::string policyText(DWORD policy) {
  if (policy == 0) return "export policy 0";
  std::string text;
  if (policy & NCRYPT_ALLOW_EXPORT_FLAG) text += "ALLOW_EXPORT";
  if (policy & NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG) text += std::string(text.empty() ? "" : " | ") + "ALLOW_PLAINTEXT_EXPORT";
  return text;
}

// reopen opens a stored key from the second provider handle: 0 when it
// cannot, with why.
NCRYPT_KEY_HANDLE reopen(Context& context, const Made& key, std::string& why) {
  if (context.target().second == 0) {
    why = "no second provider handle: NCryptOpenStorageProvider " + statusName(context.target().secondStatus);
    return 0;
  }
  NCRYPT_KEY_HANDLE handle = 0;
  const SECURITY_STATUS status = watched::NCryptOpenKey(context.target().second, &handle, key.name.c_str(),
                                                        /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
  if (status == 0) return handle;
  why = "NCryptOpenKey " + statusName(status);
  return 0;
}

void exportMatrix(Context& context, NCRYPT_KEY_HANDLE handle, const Made& key, const std::string& how) {
  const std::string what = key.role + ", " + policyText(key.exportPolicy) + how;
  Bytes blob;
  context.expect("public always", "NCryptExportKey(" + what + ", RSAPUBLICBLOB)", 0,
                 exportBlob(handle, BCRYPT_RSAPUBLIC_BLOB, blob));
  const bool plaintext = (key.exportPolicy & NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG) != 0;
  for (const wchar_t* type : {BCRYPT_RSAPRIVATE_BLOB, BCRYPT_RSAFULLPRIVATE_BLOB}) {
    const SECURITY_STATUS status = exportBlob(handle, type, blob);
    const std::string call = "NCryptExportKey(" + what + ", " + shown(type) + ")";
    if (plaintext) {
      // A provider that exports no private key at all refuses this too.
      context.add("plaintext with the flag", call, "ERROR_SUCCESS",
                  status == 0 ? Verdict::Kept : Verdict::NotSupported, statusName(status));
    } else {
      // Any refusal: the platform's own answers vary.
      context.providerRefusal("no plaintext without the flag", call, "refused", status, {});
    }
  }
}

void loosening(Context& context) {
  const Made& key = context.signOnly;
  const SECURITY_STATUS status =
      setDword(key.handle, NCRYPT_EXPORT_POLICY_PROPERTY, NCRYPT_ALLOW_EXPORT_FLAG | NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG);
  // No documented rule: a warning.
  context.add("not loosened", "NCryptSetProperty(" + key.role + ", finalized, Export Policy 0 -> 0x00000003)", "refused",
              status == 0 ? Verdict::Warned : Verdict::Kept,
              (status == 0 ? "accepted: ERROR_SUCCESS" : statusName(status)) + watched::decidedBy(status));
  DWORD policy = 0xFFFFFFFFu;
  const SECURITY_STATUS read = readDword(key.handle, NCRYPT_EXPORT_POLICY_PROPERTY, policy);
  Bytes blob;
  const bool exported = exportBlob(key.handle, BCRYPT_RSAPRIVATE_BLOB, blob) == 0;
  std::string got = read == 0 ? hex32(policy) : statusName(read);
  if (exported) got += ", and the private blob exports";
  context.add("not loosened", "NCryptGetProperty(" + key.role + ", Export Policy), NCryptExportKey(RSAPRIVATEBLOB)",
              "0x00000000 unchanged, no private blob", read == 0 && policy == 0 && !exported ? Verdict::Kept : Verdict::Warned,
              got);
}

struct Usage {
  SECURITY_STATUS sign = NTE_NOT_SUPPORTED;     // signing with the signing-only key
  SECURITY_STATUS decrypt = NTE_NOT_SUPPORTED;  // decryption with the decryption-only key
};

// ciphertextFor encrypts the item's plaintext for a key: with the key
// itself, or, where the key refuses (its usage), with its public blob
// imported.
SECURITY_STATUS ciphertextFor(Context& context, NCRYPT_KEY_HANDLE key, Bytes& ciphertext) {
  if (encrypt(key, fixedPlaintext(), ciphertext) == 0) return 0;
  Bytes blob;
  SECURITY_STATUS status = exportBlob(key, BCRYPT_RSAPUBLIC_BLOB, blob);
  if (status != 0) return status;
  NCRYPT_KEY_HANDLE peer = 0;
  status = watched::NCryptImportKey(context.provider(), 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, &peer, blob.data(),
                                    static_cast<DWORD>(blob.size()), /*dwFlags=*/0);
  if (status != 0) return status;
  status = encrypt(peer, fixedPlaintext(), ciphertext);
  freeKey(peer);
  return status;
}

const std::initializer_list<SECURITY_STATUS> kRefusals = {NTE_PERM, NTE_NOT_SUPPORTED, NTE_BAD_ALGID};

void refusesDecrypt(Context& context, NCRYPT_KEY_HANDLE handle, const Made& key, const std::string& how,
                    const Usage& usage) {
  const std::string call = "NCryptDecrypt(" + key.role + how + ")";
  Bytes ciphertext, plaintext;
  const SECURITY_STATUS made = ciphertextFor(context, handle, ciphertext);
  if (usage.decrypt != 0 || made != 0) {
    context.add("usage", call, "refused: NTE_PERM", Verdict::NotSupported,
                usage.decrypt != 0 ? "the provider decrypts with no key: " + statusName(usage.decrypt)
                                   : "no ciphertext: " + statusName(made));
    return;
  }
  context.providerRefusal("usage", call, "refused: NTE_PERM", decrypt(handle, ciphertext, plaintext), kRefusals);
}

void refusesSign(Context& context, NCRYPT_KEY_HANDLE handle, const Made& key, const std::string& how,
                 const Usage& usage) {
  const std::string call = "NCryptSignHash(" + key.role + how + ", PKCS1)";
  if (usage.sign != 0) {
    context.add("usage", call, "refused", Verdict::NotSupported,
                "the provider signs with no key: " + statusName(usage.sign));
    return;
  }
  Bytes signature;
  context.providerRefusal("usage", call, "refused", signHash(handle, /*rsa=*/true, signature), kRefusals);
}

void refusesAgreement(Context& context, NCRYPT_KEY_HANDLE handle, const Made& key, const std::string& how) {
  NCRYPT_SECRET_HANDLE secret = 0;
  const SECURITY_STATUS status = watched::NCryptSecretAgreement(handle, handle, &secret, /*dwFlags=*/0);
  if (status == 0) freeKey(secret);
  // An RSA key agrees on nothing, whatever its usage: any refusal, also
  // the seam's, is right.
  context.refusal("usage", "NCryptSecretAgreement(" + key.role + how + ")", "refused", status,
                  {NTE_PERM, NTE_NOT_SUPPORTED, NTE_BAD_ALGID, NTE_INVALID_PARAMETER});
}

void usageMatrix(Context& context, const Usage& usage, bool reopened) {
  struct Row {
    Made* key;
    bool decrypt, sign, agree;  // what it must refuse
  };
  const Row rows[] = {{&context.signOnly, true, false, true},
                      {&context.decryptOnly, false, true, false},
                      {&context.agreeOnly, true, true, false}};
  for (const Row& row : rows) {
    const Made& key = *row.key;
    if (!key.ok()) continue;
    NCRYPT_KEY_HANDLE handle = key.handle;
    std::string how;
    if (reopened) {
      std::string why;
      handle = reopen(context, key, why);
      how = ", reopened";
      if (handle == 0) {
        context.add("usage", "NCryptOpenKey(second provider handle, " + key.role + ")", "ERROR_SUCCESS",
                    Verdict::NotSupported, why);
        continue;
      }
      DWORD value = 0;
      const SECURITY_STATUS status = readDword(handle, NCRYPT_KEY_USAGE_PROPERTY, value);
      context.add("usage", "NCryptGetProperty(" + key.role + how + ", Key Usage)", hex32(key.keyUsage),
                  status == 0 && value == key.keyUsage ? Verdict::Kept : Verdict::Failed,
                  status == 0 ? hex32(value) : statusName(status));
    }
    if (row.decrypt) refusesDecrypt(context, handle, key, how, usage);
    if (row.sign) refusesSign(context, handle, key, how, usage);
    if (row.agree) refusesAgreement(context, handle, key, how);
    if (reopened) {
      exportMatrix(context, handle, key, how);
      freeKey(handle);
    }
  }
}

}  // namespace

void checkPolicies(Context& context) {
  context.section("policies");
  for (const Made* key : {&context.signOnly, &context.decryptOnly, &context.rsa}) {
    if (key->ok()) exportMatrix(context, key->handle, *key, "");
  }
  if (context.signOnly.ok()) loosening(context);
  if (context.stopping()) return;

  // What each usage allows works: without it, its refusals say nothing.
  Usage usage;
  if (context.signOnly.ok()) {
    Bytes signature;
    usage.sign = signHash(context.signOnly.handle, /*rsa=*/true, signature);
    context.expect("usage", "NCryptSignHash(signing-only key, PKCS1)", 0, usage.sign);
  }
  if (context.decryptOnly.ok()) {
    Bytes ciphertext, plaintext;
    usage.decrypt = ciphertextFor(context, context.decryptOnly.handle, ciphertext);
    if (usage.decrypt == 0) usage.decrypt = decrypt(context.decryptOnly.handle, ciphertext, plaintext);
    if (usage.decrypt == 0 && plaintext != fixedPlaintext()) usage.decrypt = NTE_BAD_DATA;
    context.expect("usage", "NCryptDecrypt(decryption-only key, PKCS1)", 0, usage.decrypt);
  }
  usageMatrix(context, usage, /*reopened=*/false);
  if (context.stopping()) return;
  usageMatrix(context, usage, /*reopened=*/true);
  if (context.rsa.ok() && !context.rsa.name.empty()) {
    std::string why;
    NCRYPT_KEY_HANDLE handle = reopen(context, context.rsa, why);
    if (handle != 0) {
      exportMatrix(context, handle, context.rsa, ", reopened");
      freeKey(handle);
    }
  }
}

}  // namespace contract
