#include "objects.h"

#include <algorithm>

#include "convert.h"
#include "key.h"
#include "utf8.h"

namespace keystore::pkcs11 {
namespace {

using common::Family;

CK_ULONG numberIn(const Session::Value& value, CK_ULONG fallback) {
  if (!value.readable || value.bytes.size() != sizeof(CK_ULONG)) return fallback;
  CK_ULONG n = 0;
  std::memcpy(&n, value.bytes.data(), sizeof n);
  return n;
}

bool flagIn(const Session::Value& value) { return value.readable && value.bytes.size() == 1 && value.bytes[0] != 0; }

const common::Algorithm* curveAlgorithm(const char* curve, bool derives) {
  for (const common::Algorithm* a = common::algorithmsBegin(); a != common::algorithmsEnd(); ++a) {
    if (a->curve != nullptr && std::strcmp(a->curve, curve) == 0 &&
        (a->family == Family::Ecdh) == derives) {
      return a;
    }
  }
  return nullptr;
}

// What a listing calls a key of a type the seam has no algorithm for.
std::wstring keyTypeName(CK_KEY_TYPE type) {
  switch (type) {
    case CKK_DSA: return L"DSA";
    case CKK_EC: return L"EC";
    case CKK_EC_EDWARDS: return L"EdDSA";
    default: {
      wchar_t text[32];
      std::swprintf(text, 32, L"CKK 0x%lx", static_cast<unsigned long>(type));
      return text;
    }
  }
}

const char kIdPrefix[] = "pkcs11:id=";

int hexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// idOfName reads the CKA_ID of a name "pkcs11:id=%XX...": false for any
// other name.
bool idOfName(const std::wstring& name, SecretBytes& id) {
  const std::wstring prefix(kIdPrefix, kIdPrefix + sizeof kIdPrefix - 1);
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  id.clear();
  for (std::size_t i = prefix.size(); i < name.size(); i += 3) {
    if (name[i] != L'%' || i + 2 >= name.size() || hexValue(name[i + 1]) < 0 || hexValue(name[i + 2]) < 0) {
      return false;
    }
    id.push_back(static_cast<unsigned char>(hexValue(name[i + 1]) * 16 + hexValue(name[i + 2])));
  }
  return true;
}

SECURITY_STATUS findFirst(Session& session, Template& match, CK_OBJECT_HANDLE& found) {
  std::vector<CK_OBJECT_HANDLE> objects;
  const SECURITY_STATUS status = session.find(match, objects);
  if (status != ERROR_SUCCESS) return status;
  found = objects.empty() ? CK_INVALID_HANDLE : objects.front();
  return ERROR_SUCCESS;
}

}  // namespace

SECURITY_STATUS factsOf(Session& session, CK_OBJECT_HANDLE object, KeyFacts& facts) {
  std::vector<Session::Value> v;
  const SECURITY_STATUS status =
      session.read(object, {CKA_CLASS, CKA_KEY_TYPE, CKA_LABEL, CKA_ID, CKA_EC_PARAMS, CKA_DERIVE, CKA_SIGN}, v);
  if (status != ERROR_SUCCESS) return status;
  facts = KeyFacts{};
  facts.objectClass = numberIn(v[0], CKO_PRIVATE_KEY);
  facts.hasLabel = v[2].readable && !v[2].bytes.empty();
  if (facts.hasLabel) facts.label.assign(v[2].bytes.begin(), v[2].bytes.end());
  if (v[3].readable) facts.id = v[3].bytes;
  const CK_KEY_TYPE type = numberIn(v[1], static_cast<CK_KEY_TYPE>(-1));
  if (type == CKK_RSA) {
    facts.algorithm = common::findAlgorithm(L"RSA");
  } else if (type == CKK_DH) {
    facts.algorithm = common::findAlgorithm(L"DH");
  } else if (type == CKK_EC) {
    const char* curve = v[4].readable ? curveOfParams(v[4].bytes) : nullptr;
    // ECDSA for a key that signs, ECDH for one that only derives. A public
    // key carries no such usage of its own; its private half, when the token
    // has it, decides.
    bool derives = flagIn(v[5]);
    bool signs = flagIn(v[6]);
    if (facts.objectClass == CKO_PUBLIC_KEY) {
      Template pair;
      pair.number(CKA_CLASS, CKO_PRIVATE_KEY).number(CKA_KEY_TYPE, CKK_EC).bytes(CKA_ID, facts.id);
      CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
      derives = signs = false;
      if (!facts.id.empty() && findFirst(session, pair, privateKey) == ERROR_SUCCESS &&
          privateKey != CK_INVALID_HANDLE) {
        derives = session.readFlag(privateKey, CKA_DERIVE, false);
        signs = session.readFlag(privateKey, CKA_SIGN, false);
      }
    }
    if (curve != nullptr) facts.algorithm = curveAlgorithm(curve, derives && !signs);
  }
  facts.algorithmName = facts.algorithm != nullptr ? facts.algorithm->name : keyTypeName(type);
  return ERROR_SUCCESS;
}

std::wstring listedName(const KeyFacts& facts) {
  if (facts.hasLabel) {
    return base::fromUtf8(reinterpret_cast<const unsigned char*>(facts.label.data()), facts.label.size());
  }
  std::wstring name(kIdPrefix, kIdPrefix + sizeof kIdPrefix - 1);
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  for (unsigned char b : facts.id) {
    name.push_back(L'%');
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 0xF]);
  }
  return name;
}

SECURITY_STATUS findKey(Session& session, const std::wstring& name, CK_OBJECT_HANDLE& privateKey,
                        CK_OBJECT_HANDLE& publicKey) {
  privateKey = publicKey = CK_INVALID_HANDLE;
  const std::string label = nameBytes(name);
  Template byLabel;
  byLabel.number(CKA_CLASS, CKO_PRIVATE_KEY).flag(CKA_TOKEN, true).text(CKA_LABEL, label);
  SECURITY_STATUS status = findFirst(session, byLabel, privateKey);
  if (status != ERROR_SUCCESS || privateKey != CK_INVALID_HANDLE) return status;
  Template publicAlone;
  publicAlone.number(CKA_CLASS, CKO_PUBLIC_KEY).flag(CKA_TOKEN, true).text(CKA_LABEL, label);
  status = findFirst(session, publicAlone, publicKey);
  if (status != ERROR_SUCCESS || publicKey != CK_INVALID_HANDLE) return status;
  SecretBytes id;
  if (idOfName(name, id)) {
    Template byId;
    byId.number(CKA_CLASS, CKO_PRIVATE_KEY).flag(CKA_TOKEN, true).bytes(CKA_ID, id);
    status = findFirst(session, byId, privateKey);
    if (status != ERROR_SUCCESS || privateKey != CK_INVALID_HANDLE) return status;
  }
  return NTE_BAD_KEYSET;
}

CK_OBJECT_HANDLE pairedPublicKey(Session& session, const KeyFacts& facts) {
  Template match;
  match.number(CKA_CLASS, CKO_PUBLIC_KEY).bytes(CKA_ID, facts.id);
  // Without an id, the label ties the pair.
  if (facts.id.empty()) {
    if (!facts.hasLabel) return CK_INVALID_HANDLE;
    match.text(CKA_LABEL, facts.label);
  }
  CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
  findFirst(session, match, found);
  return found;
}

SECURITY_STATUS namedKeyExists(Session& session, const std::wstring& name, bool& exists) {
  exists = false;
  for (CK_OBJECT_CLASS type : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    Template match;
    match.number(CKA_CLASS, type).flag(CKA_TOKEN, true).text(CKA_LABEL, nameBytes(name));
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    const SECURITY_STATUS status = findFirst(session, match, found);
    if (status != ERROR_SUCCESS) return status;
    if (found != CK_INVALID_HANDLE) {
      exists = true;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_SUCCESS;
}

SECURITY_STATUS findProperties(Session& session, const std::wstring& name, const SecretBytes& id,
                               CK_OBJECT_HANDLE& data, PropertyMap& properties) {
  data = CK_INVALID_HANDLE;
  properties.clear();
  Template match;
  match.number(CKA_CLASS, CKO_DATA).text(CKA_APPLICATION, kApplication).text(CKA_LABEL, nameBytes(name));
  std::vector<CK_OBJECT_HANDLE> found;
  const SECURITY_STATUS status = session.find(match, found);
  if (status != ERROR_SUCCESS) return status;
  for (CK_OBJECT_HANDLE object : found) {
    std::vector<Session::Value> v;
    if (session.read(object, {CKA_VALUE}, v) != ERROR_SUCCESS || !v[0].readable) continue;
    SecretBytes recordedId;
    PropertyMap recorded;
    if (!decodeProperties(v[0].bytes, recordedId, recorded) || recordedId != id) continue;
    data = object;
    properties = std::move(recorded);
    return ERROR_SUCCESS;
  }
  return ERROR_SUCCESS;
}

void removeById(Session& session, const SecretBytes& id) {
  for (CK_OBJECT_CLASS type : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    Template match;
    match.number(CKA_CLASS, type).bytes(CKA_ID, id);
    std::vector<CK_OBJECT_HANDLE> found;
    if (session.find(match, found) != ERROR_SUCCESS) continue;
    for (CK_OBJECT_HANDLE object : found) session.destroy(object);
  }
}

void tokenLengths(Session& session, const common::Algorithm& algorithm, DWORD& minimum, DWORD& maximum) {
  minimum = algorithm.minLength;
  maximum = algorithm.maxLength;
  if (algorithm.curve != nullptr) return;
  CK_MECHANISM_INFO info{};
  const CK_MECHANISM_TYPE generator =
      algorithm.family == Family::Rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_DH_PKCS_KEY_PAIR_GEN;
  if (!session.mechanismInfo(generator, info) || info.ulMaxKeySize == 0) return;
  minimum = static_cast<DWORD>(std::max<CK_ULONG>(minimum, info.ulMinKeySize));
  maximum = static_cast<DWORD>(std::min<CK_ULONG>(maximum, info.ulMaxKeySize));
  if (minimum > maximum) minimum = maximum = algorithm.defaultLength;
}

DWORD defaultLength(Session& session, const common::Algorithm& algorithm) {
  DWORD minimum = 0, maximum = 0;
  tokenLengths(session, algorithm, minimum, maximum);
  return std::min(std::max(algorithm.defaultLength, minimum), maximum);
}

}  // namespace keystore::pkcs11
