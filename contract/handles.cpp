// Handles and states: bad handles (0 here; freed and of the wrong kind in a
// child process, where a crash is the provider's), the states of a key
// before and after finalization, names already stored, deletion, reopening
// from a new provider handle, and machine keys apart from user keys.
#include <cstring>

#include "ascii_case.h"
#include "calls.h"
#include "probes.h"
#include "sections.h"
#include "utf8.h"

namespace contract {
namespace {

// NCRYPT_UI_POLICY, version 1, with no texts.
struct UiPolicy {
  DWORD dwVersion;
  DWORD dwFlags;
  const wchar_t* pszCreationTitle;
  const wchar_t* pszFriendlyName;
  const wchar_t* pszDescription;
};

void zeroHandles(Context& context) {
  DWORD size = 0;
  Bytes hash = fixedHash();
  unsigned char output[512];
  context.badHandle("zero handle", "NCryptGetProperty(0, Algorithm Name)", "NCryptGetProperty",
                    watched::NCryptGetProperty(0, NCRYPT_ALGORITHM_PROPERTY, nullptr, 0, &size, /*dwFlags=*/0));
  context.badHandle("zero handle", "NCryptSignHash(0)", "NCryptSignHash",
                    watched::NCryptSignHash(0, nullptr, hash.data(), static_cast<DWORD>(hash.size()), output,
                                            sizeof output - kSlack, &size, /*dwFlags=*/0));
  keystore::NCryptKeyName* record = nullptr;
  void* state = nullptr;
  context.badHandle("zero handle", "NCryptEnumKeys(0)", "NCryptEnumKeys",
                    watched::NCryptEnumKeys(0, nullptr, &record, &state, /*dwFlags=*/0));
  if (record != nullptr) watched::NCryptFreeBuffer(record);
  if (state != nullptr) watched::NCryptFreeBuffer(state);
  context.badHandle("zero handle", "NCryptFreeObject(0)", "NCryptFreeObject", watched::NCryptFreeObject(0));
}

void states(Context& context) {
  NCRYPT_KEY_HANDLE key = 0;
  const wchar_t* algorithm = context.cheapAlgorithm();
  const std::string what = base::toUtf8(algorithm) + " key not finalized";
  const SECURITY_STATUS created =
      watched::NCryptCreatePersistedKey(context.provider(), &key, algorithm, nullptr, /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
  if (created != 0) {
    context.add("before finalization", "NCryptSignHash(" + what + ")", "NTE_BAD_KEY_STATE", Verdict::NotSupported,
                "no key: NCryptCreatePersistedKey " + statusName(created));
  } else {
    Bytes hash = fixedHash();
    unsigned char output[1024];
    DWORD size = 0;
    context.expect("before finalization", "NCryptSignHash(" + what + ")", NTE_BAD_KEY_STATE,
                   watched::NCryptSignHash(key, nullptr, hash.data(), static_cast<DWORD>(hash.size()), output,
                                           sizeof output - kSlack, &size, algorithm[0] == L'R' ? NCRYPT_PAD_PKCS1_FLAG : 0));
    const wchar_t* blob = algorithm[0] == L'R' ? BCRYPT_RSAPUBLIC_BLOB : BCRYPT_ECCPUBLIC_BLOB;
    context.expect("before finalization", "NCryptExportKey(" + what + ", " + shown(blob) + ")", NTE_BAD_KEY_STATE,
                   watched::NCryptExportKey(key, 0, blob, nullptr, nullptr, 0, &size, /*dwFlags=*/0));
    freeKey(key);
  }

  const Made& finalized = context.ecdsa.ok() ? context.ecdsa : context.rsa;
  if (finalized.ok()) {
    context.refusal("finalized twice", "NCryptFinalizeKey(" + finalized.role + ", finalized)",
                    "refused: NTE_INVALID_HANDLE", watched::NCryptFinalizeKey(finalized.handle, /*dwFlags=*/0),
                    {NTE_INVALID_HANDLE});
  }
  if (context.rsa.ok()) {
    UiPolicy policy{1, 0, nullptr, nullptr, nullptr};
    context.refusal("before finalization only", "NCryptSetProperty(RSA key, finalized, UI Policy)", "refused",
                    watched::NCryptSetProperty(context.rsa.handle, NCRYPT_UI_POLICY_PROPERTY,
                                               reinterpret_cast<unsigned char*>(&policy), sizeof policy, 0),
                    {NTE_BAD_KEY_STATE, NTE_NOT_SUPPORTED, NTE_INVALID_PARAMETER, NTE_PERM});
  }
  // "DHParameters" of a finalized DH key: its own, set once more.
  const std::string dhCall = "NCryptSetProperty(DH key, finalized, DHParameters)";
  NCRYPT_KEY_HANDLE dh = 0;
  SECURITY_STATUS status =
      watched::NCryptCreatePersistedKey(context.provider(), &dh, L"DH", nullptr, /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
  if (status == 0) status = watched::NCryptFinalizeKey(dh, /*dwFlags=*/0);
  Bytes parameters;
  if (status == 0) status = readProperty(dh, NCRYPT_DH_PARAMETERS_PROPERTY, parameters);
  if (status != 0 || parameters.empty()) {
    context.add("before finalization only", dhCall, "refused", Verdict::NotSupported,
                "no DH key with parameters: " + statusName(status));
  } else {
    context.refusal("before finalization only", dhCall, "refused",
                    watched::NCryptSetProperty(dh, NCRYPT_DH_PARAMETERS_PROPERTY, parameters.data(),
                                               static_cast<DWORD>(parameters.size()), /*dwFlags=*/0),
                    {NTE_BAD_KEY_STATE, NTE_NOT_SUPPORTED, NTE_INVALID_PARAMETER, NTE_PERM});
  }
  freeKey(dh);
}

// algorithmOf reads a key's "Algorithm Name" by opening its name.
std::wstring algorithmOf(Context& context, const std::wstring& name) {
  NCRYPT_KEY_HANDLE key = 0;
  std::wstring algorithm;
  if (watched::NCryptOpenKey(context.provider(), &key, name.c_str(), /*dwLegacyKeySpec=*/0, /*dwFlags=*/0) == 0) {
    readText(key, NCRYPT_ALGORITHM_PROPERTY, algorithm);
    freeKey(key);
  }
  return algorithm;
}

SECURITY_STATUS importNamed(Context& context, const std::wstring& name, Bytes blob, DWORD flags,
                            NCRYPT_KEY_HANDLE& key) {
  std::wstring text = name;
  keystore::NCryptBuffer buffer{static_cast<keystore::ULONG>((text.size() + 1) * sizeof(wchar_t)),
                                NCRYPTBUFFER_PKCS_KEY_NAME, text.data()};
  keystore::NCryptBufferDesc list{0, 1, &buffer};
  key = 0;
  return watched::NCryptImportKey(context.provider(), 0, BCRYPT_RSAPUBLIC_BLOB, &list, &key, blob.data(),
                                  static_cast<DWORD>(blob.size()), flags);
}

// existing checks a name already stored, and gives back the handle of the
// key stored last under it (0 when none), which the caller deletes.
NCRYPT_KEY_HANDLE existing(Context& context) {
  const std::wstring name = context.keyName("EXISTS");
  const std::string shownName = shown(name);
  Bytes blob;
  SECURITY_STATUS status = context.rsa.ok() ? exportBlob(context.rsa.handle, BCRYPT_RSAPUBLIC_BLOB, blob) : NTE_NOT_SUPPORTED;
  NCRYPT_KEY_HANDLE stored = 0;
  if (status == 0) status = importNamed(context, name, blob, 0, stored);
  const std::string importCall = "NCryptImportKey(RSAPUBLICBLOB, named " + shownName + ", stored already";
  if (status != 0) {
    const std::string why = "no key stored under the name: " + statusName(status);
    context.add("name stored", importCall + ")", "NTE_EXISTS", Verdict::NotSupported, why);
    context.add("name stored", "NCryptCreatePersistedKey(named " + shownName + ", stored already)", "NTE_EXISTS",
                Verdict::NotSupported, why);
    return 0;
  }
  context.remember(name);
  NCRYPT_KEY_HANDLE again = 0;
  status = importNamed(context, name, blob, 0, again);
  freeKey(again);
  context.expect("name stored", importCall + ")", NTE_EXISTS, status);

  // Creation: refused when created, or at the latest when finalized.
  const wchar_t* algorithm = context.cheapAlgorithm();
  NCRYPT_KEY_HANDLE created = 0;
  status = watched::NCryptCreatePersistedKey(context.provider(), &created, algorithm, name.c_str(),
                                             /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
  std::string where;
  if (status == 0) {
    status = watched::NCryptFinalizeKey(created, /*dwFlags=*/0);
    where = " at NCryptFinalizeKey";
  }
  freeKey(created);
  context.expect("name stored", "NCryptCreatePersistedKey(" + base::toUtf8(algorithm) + ", named " + shownName + ", stored already)",
                 NTE_EXISTS, status, Verdict::Failed, status == NTE_EXISTS ? "" : where);

  status = watched::NCryptCreatePersistedKey(context.provider(), &created, algorithm, name.c_str(),
                                             /*dwLegacyKeySpec=*/0, NCRYPT_OVERWRITE_KEY_FLAG);
  if (status == 0) status = watched::NCryptFinalizeKey(created, /*dwFlags=*/0);
  freeKey(created);
  std::string replaced;
  if (status == 0 && !base::equalsIgnoringAsciiCase(algorithmOf(context, name).c_str(), algorithm)) replaced = ", the old key stays";
  const std::string createCall =
      "NCryptCreatePersistedKey(" + base::toUtf8(algorithm) + ", named " + shownName + ", OVERWRITE)";
  context.add("overwrite", createCall, "ERROR_SUCCESS, the key replaced",
              status == 0 && replaced.empty() ? Verdict::Kept
              : status == NTE_NOT_SUPPORTED   ? Verdict::NotSupported
                                              : Verdict::Failed,
              statusName(status) + replaced);

  // The first import's handle goes; the key stored last gets one of its own.
  freeKey(stored);
  status = importNamed(context, name, blob, NCRYPT_OVERWRITE_KEY_FLAG, stored);
  replaced.clear();
  if (status == 0 && !base::equalsIgnoringAsciiCase(algorithmOf(context, name).c_str(), L"RSA")) replaced = ", the old key stays";
  context.add("overwrite", importCall + ", OVERWRITE)", "ERROR_SUCCESS, the key replaced",
              status == 0 && replaced.empty() ? Verdict::Kept
              : status == NTE_NOT_SUPPORTED   ? Verdict::NotSupported
                                              : Verdict::Failed,
              statusName(status) + replaced);
  if (status == 0) return stored;
  freeKey(stored);
  // The name still holds a key: the item deletes it at its end.
  return 0;
}

// deleted deletes the key stored under the name, and checks that the name
// opens no key then; the handle the deletion freed goes to the strikes.
NCRYPT_KEY_HANDLE deleted(Context& context, NCRYPT_KEY_HANDLE key, std::string& why) {
  const std::wstring name = context.keyName("EXISTS");
  if (key == 0) {
    why = "no key to delete";
    return 0;
  }
  const SECURITY_STATUS status = watched::NCryptDeleteKey(key, /*dwFlags=*/0);
  context.expect("deleted", "NCryptDeleteKey(" + shown(name) + ")", 0, status);
  if (status != 0) {
    freeKey(key);
    why = "NCryptDeleteKey " + statusName(status);
    return 0;
  }
  context.forget(name);
  NCRYPT_KEY_HANDLE opened = 0;
  const SECURITY_STATUS open =
      watched::NCryptOpenKey(context.provider(), &opened, name.c_str(), /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
  if (open == 0) freeKey(opened);
  context.refusal("deleted", "NCryptOpenKey(" + shown(name) + ", deleted)", "NTE_BAD_KEYSET", open, {NTE_BAD_KEYSET});
  return key;
}

std::string strikeGot(const StrikeResult& result, std::chrono::milliseconds bound) {
  switch (result.outcome) {
    case Outcome::Answered: return result.status == 0 ? "accepted: ERROR_SUCCESS" : statusName(result.status);
    case Outcome::Crashed:
#if defined(_WIN32)
      return "the provider crashed the child: exception " + hex32(static_cast<DWORD>(result.code));
#else
      return "the provider crashed the child: signal " + std::to_string(result.code);
#endif
    case Outcome::Hung:
      return "no answer within " + std::to_string(bound.count() / 1000) + " s; the child was ended";
    case Outcome::Ended: return "the child ended in the call, exit status " + std::to_string(result.code);
    case Outcome::NotRun: return "not run: " + result.why;
  }
  return "";
}

void strikes(Context& context, NCRYPT_KEY_HANDLE deletedKey, const std::string& deletedWhy) {
  ProbeHandles handles;
  handles.provider = context.provider();
  const Made& live = context.rsa.ok() ? context.rsa : context.ecdsa;
  handles.live = live.handle;
  handles.liveWhy = live.ok() ? "" : "no key: " + live.why;
  // A second handle of a stored key, released: the key stays.
  if (!context.rsa.name.empty() && context.rsa.ok()) {
    NCRYPT_KEY_HANDLE key = 0;
    const SECURITY_STATUS status = watched::NCryptOpenKey(context.provider(), &key, context.rsa.name.c_str(),
                                                          /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
    if (status == 0 && watched::NCryptFreeObject(key) == 0) {
      handles.freed = key;
    } else {
      handles.freedWhy = "NCryptOpenKey, NCryptFreeObject " + statusName(status);
    }
  } else {
    handles.freedWhy = "no stored key to open";
  }
  handles.deleted = deletedKey;
  handles.deletedWhy = deletedWhy;
  const std::vector<Strike> list = {Strike::FreedKeyProperty, Strike::FreedKeyRelease, Strike::DeletedKeyProperty,
                                    Strike::ProviderAsKey,    Strike::KeyAsProvider,   Strike::KeyAsSecret};
  const std::vector<StrikeResult> results =
      runStrikes(list, handles, context.target().providerName, context.settings().callBound);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const StrikeResult& result = results[i];
    const char* rule = list[i] == Strike::DeletedKeyProperty ? "deletion frees the handle" : "bad handle";
    const std::string call = std::string(strikeCall(list[i])) + " in a child";
    if (result.outcome == Outcome::Answered) {
      context.badHandle(rule, call, strikeFunction(list[i]), result.status);
    } else {
      context.add(rule, call, "NTE_INVALID_HANDLE", result.outcome == Outcome::NotRun ? Verdict::NotSupported : Verdict::Failed,
                  strikeGot(result, context.settings().callBound));
    }
  }
}

void reopened(Context& context) {
  const std::string call = "NCryptOpenKey(second provider handle, RSA key)";
  const std::string expected = "the same algorithm, length, policies, public blob";
  if (!context.rsa.ok() || context.rsa.name.empty()) {
    context.add("reopened", call, expected, Verdict::NotSupported, "no stored RSA key: " + context.rsa.why);
    return;
  }
  if (context.target().second == 0) {
    context.add("reopened", call, expected, Verdict::NotSupported,
                "no second provider handle: NCryptOpenStorageProvider " + statusName(context.target().secondStatus));
    return;
  }
  NCRYPT_KEY_HANDLE key = 0;
  const SECURITY_STATUS status = watched::NCryptOpenKey(context.target().second, &key, context.rsa.name.c_str(),
                                                        /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
  if (status != 0) {
    context.expect("reopened", call, 0, status);
    return;
  }
  std::string differs;
  std::wstring algorithm[2];
  DWORD values[2][3] = {};
  Bytes blobs[2];
  const NCRYPT_KEY_HANDLE both[2] = {context.rsa.handle, key};
  for (int i = 0; i < 2; ++i) {
    readText(both[i], NCRYPT_ALGORITHM_PROPERTY, algorithm[i]);
    readDword(both[i], NCRYPT_LENGTH_PROPERTY, values[i][0]);
    readDword(both[i], NCRYPT_EXPORT_POLICY_PROPERTY, values[i][1]);
    readDword(both[i], NCRYPT_KEY_USAGE_PROPERTY, values[i][2]);
    exportBlob(both[i], BCRYPT_RSAPUBLIC_BLOB, blobs[i]);
  }
  if (algorithm[0] != algorithm[1] || algorithm[0].empty()) differs += ", Algorithm Name";
  if (values[0][0] != values[1][0]) differs += ", Length";
  if (values[0][1] != values[1][1]) differs += ", Export Policy";
  if (values[0][2] != values[1][2]) differs += ", Key Usage";
  if (blobs[0] != blobs[1] || blobs[0].empty()) differs += ", RSAPUBLICBLOB";
  context.add("reopened", call, expected, differs.empty() ? Verdict::Kept : Verdict::Failed,
              differs.empty() ? "the same" : "differs in" + differs.substr(1));

  Bytes signature;
  SECURITY_STATUS signedStatus = signHash(key, /*rsa=*/true, signature);
  const SECURITY_STATUS verified = signedStatus == 0 ? verifyHash(context.rsa.handle, true, signature) : signedStatus;
  context.expect("reopened", "NCryptVerifySignature(first handle, signature of the reopened key)", 0, verified,
                 Verdict::Failed, signedStatus != 0 ? " at NCryptSignHash" : "");
  freeKey(key);
}

void machineKeys(Context& context) {
  const std::wstring name = context.keyName("MACHINE");
  const wchar_t* algorithm = context.cheapAlgorithm();
  const std::string call = "NCryptOpenKey(machine key " + shown(name) + ", user scope)";
  NCRYPT_KEY_HANDLE key = 0;
  SECURITY_STATUS status = watched::NCryptCreatePersistedKey(context.provider(), &key, algorithm, name.c_str(),
                                                             /*dwLegacyKeySpec=*/0, NCRYPT_MACHINE_KEY_FLAG);
  if (status == 0) status = watched::NCryptFinalizeKey(key, /*dwFlags=*/0);
  if (status != 0) {
    freeKey(key);
    context.add("machine apart", call, "NTE_BAD_KEYSET", Verdict::NotSupported,
                "no machine key: " + statusName(status));
    return;
  }
  NCRYPT_KEY_HANDLE user = 0;
  status = watched::NCryptOpenKey(context.provider(), &user, name.c_str(), /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
  if (status == 0) freeKey(user);
  if (status == NTE_NOT_SUPPORTED && !watched::answers("NCryptOpenKey")) {
    context.add("machine apart", call, "NTE_BAD_KEYSET", Verdict::NotSupported,
                "NTE_NOT_SUPPORTED: the provider opens no key");
  } else {
    context.refusal("machine apart", call, "NTE_BAD_KEYSET", status, {NTE_BAD_KEYSET});
  }
  DWORD type = 0;
  status = readDword(key, NCRYPT_KEY_TYPE_PROPERTY, type);
  context.add("machine apart", "NCryptGetProperty(machine key, Key Type)", "NCRYPT_MACHINE_KEY_FLAG (0x00000020)",
              status == 0 && type == NCRYPT_MACHINE_KEY_FLAG ? Verdict::Kept : Verdict::Failed,
              status == 0 ? hex32(type) : statusName(status));
  const Listing users = listKeys(context.provider(), context.settings().maxListedKeys);
  bool listed = false;
  for (const std::wstring& listedName : users.names) listed = listed || listedName == name;
  context.add("machine apart", "NCryptEnumKeys(user scope)", "the machine key not listed",
              listed ? Verdict::Failed : Verdict::Kept, listed ? "listed" : "not listed");
  status = watched::NCryptDeleteKey(key, /*dwFlags=*/0);
  if (status != 0) freeKey(key);
  context.expect("deleted", "NCryptDeleteKey(machine key " + shown(name) + ")", 0, status);
}

}  // namespace

void checkHandles(Context& context) {
  context.section("handles");
  zeroHandles(context);
  if (context.stopping()) return;
  states(context);
  if (context.stopping()) return;
  const NCRYPT_KEY_HANDLE last = existing(context);
  std::string why;
  const NCRYPT_KEY_HANDLE freedByDeletion = deleted(context, last, why);
  if (context.stopping()) return;
  strikes(context, freedByDeletion, why);
  if (context.stopping()) return;
  reopened(context);
  machineKeys(context);
}

}  // namespace contract
