/*
 * Turns PKCS #11 object searches and attribute reads into answers about keys: what a key is, what
 * name it is listed under, which objects a name picks, and what an interrupted run left behind.
 * The searches build a Template and pass it to the session, and handles come back through output
 * parameters. factsOf feeds listKeys, whose names findKey accepts again, so the naming in keyUri
 * and the parsing in keyUriOf must stay in step. No state is kept between calls; the token is
 * asked anew.
 */
#include "objects.h"

#include <algorithm>
#include <cstring>

#include "convert.h"
#include "hex.h"
#include "percent.h"
#include "pkcs11_uri.h"
#include "token_key.h"
#include "utf8.h"

namespace keystore::pkcs11 {
namespace {

using common::Family;

// Gives the fallback for an attribute that is unreadable or not exactly the size of a CK_ULONG, so
// a malformed answer never becomes half a number. memcpy avoids reading the byte buffer as a
// CK_ULONG it may not be aligned for.
CK_ULONG numberIn(const Session::Value& value, CK_ULONG fallback) {
  if (!value.readable || value.bytes.size() != sizeof(CK_ULONG)) return fallback;
  CK_ULONG n = 0;
  std::memcpy(&n, value.bytes.data(), sizeof n);
  return n;
}

// An unreadable flag, or one that is not a single byte, counts as not set.
bool flagIn(const Session::Value& value) { return value.readable && value.bytes.size() == 1 && value.bytes[0] != 0; }

// One curve can stand in the table both as a signing and as an ECDH algorithm, so the name alone
// does not decide. With derives true only an Ecdh entry matches, with derives false only another
// family; null when no entry fits.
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
  // Only types for which factsOf set no algorithm get here, among them an EC key whose curve is
  // unknown, which is then called "EC".
  switch (type) {
    case CKK_DSA: return L"DSA";
    case CKK_EC: return L"EC";
    case CKK_EC_EDWARDS: return L"EdDSA";
    default: {
      // The longest text is "CKK 0x" with 16 digits for a 64-bit value, 23 characters with the
      // terminator, so 32 is enough.
      wchar_t text[32];
      std::swprintf(text, 32, L"CKK 0x%lx", static_cast<unsigned long>(type));
      return text;
    }
  }
}

// keyUri is the RFC 7512 name of a key that its label alone does not name.
std::wstring keyUri(const KeyFacts& facts) {
  // A key labelled "web" with the id bytes 01 AB becomes "pkcs11:object=web;id=%01%AB". The id
  // part is written even when the id is empty, and the name then ends in "id=".
  std::wstring name = L"pkcs11:";
  if (facts.hasLabel) {
    name += L"object=";
    base::percentEncode(facts.label.data(), facts.label.size(), name);
    name += L';';
  }
  name += L"id=";
  // Every byte of the id as "%XX", as RFC 7512 writes an id.
  for (unsigned char b : facts.id) {
    name.push_back(L'%');
    base::appendHex(&b, &b + 1, /*upper=*/true, name);
  }
  return name;
}

// KeyUri is what a name "pkcs11:object=...;id=..." picks.
struct KeyUri {
  // The flags keep an attribute that was given with an empty value apart from one that was not
  // given: findKey puts only the given ones in its search.
  bool hasLabel = false;
  std::string label;
  bool hasId = false;
  SecretBytes id;
};

// keyUriOf reads a key's RFC 7512 name: false for any other name, or one
// with attributes beyond object and id.
bool keyUriOf(const std::wstring& name, KeyUri& uri) {
  // This first parse of the wide name only answers whether it has attributes at all. The second
  // one runs on the UTF-8 form, because nameOf and decodedValueOf take the attributes together
  // with the string they were parsed from.
  const std::vector<base::pkcs11_uri::Attribute> attributes = base::pkcs11_uri::attributesOf(name);
  if (attributes.empty()) return false;
  const std::string utf8 = base::toUtf8(name);
  const std::vector<base::pkcs11_uri::Attribute> bytes = base::pkcs11_uri::attributesOf(utf8);
  for (const base::pkcs11_uri::Attribute& a : bytes) {
    if (a.empty) continue;
    const std::string attribute = base::pkcs11_uri::nameOf(utf8, a);
    if (a.inQuery || !a.hasValue) return false;
    // A repeated "object" or "id" fails its test here and ends in the last branch, so a name with
    // two ids is refused and not read as the first or the last. On false, uri may be partly filled
    // and must not be used.
    if (attribute == "object" && !uri.hasLabel) {
      uri.hasLabel = true;
      if (!base::pkcs11_uri::decodedValueOf(utf8, a, uri.label)) return false;
    } else if (attribute == "id" && !uri.hasId) {
      uri.hasId = true;
      if (!base::pkcs11_uri::decodedValueOf(utf8, a, uri.id)) return false;
    } else {
      return false;
    }
  }
  return uri.hasLabel || uri.hasId;
}

// Success with CK_INVALID_HANDLE means that nothing matched, so callers check both the status and
// the handle. When several objects match, the first one the session returned is taken. A failed
// search leaves found as it was.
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
  // The values are used by position below: v[0] is the class, v[1] the key type, v[2] the label,
  // v[3] the id, v[4] the curve parameters, v[5] derive and v[6] sign. Changing this list means
  // changing those indexes.
  const SECURITY_STATUS status =
      session.read(object, {CKA_CLASS, CKA_KEY_TYPE, CKA_LABEL, CKA_ID, CKA_EC_PARAMS, CKA_DERIVE, CKA_SIGN}, v);
  if (status != ERROR_SUCCESS) return status;
  // Reset only after the read succeeded, so a failure leaves the caller's facts untouched and a
  // reused KeyFacts carries nothing over.
  facts = KeyFacts{};
  facts.objectClass = numberIn(v[0], CKO_PRIVATE_KEY);
  facts.hasLabel = v[2].readable && !v[2].bytes.empty();
  if (facts.hasLabel) facts.label.assign(v[2].bytes.begin(), v[2].bytes.end());
  if (v[3].readable) facts.id = v[3].bytes;
  // An unreadable key type becomes the largest value, which matches no case below and so leaves
  // the algorithm null.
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
      // Stays false for both when the public key has no id, no private half or one that cannot be
      // searched for; the key then counts as a signing key.
      derives = signs = false;
      if (!facts.id.empty() && findFirst(session, pair, privateKey) == ERROR_SUCCESS &&
          privateKey != CK_INVALID_HANDLE) {
        derives = session.readFlag(privateKey, CKA_DERIVE, false);
        signs = session.readFlag(privateKey, CKA_SIGN, false);
      }
    }
    // A key that may both sign and derive gives derives && !signs == false and is taken as the
    // signing algorithm. An unknown curve leaves the algorithm null, and the key is still
    // described.
    if (curve != nullptr) facts.algorithm = curveAlgorithm(curve, derives && !signs);
  }
  facts.algorithmName = facts.algorithm != nullptr ? facts.algorithm->name : keyTypeName(type);
  return ERROR_SUCCESS;
}

SECURITY_STATUS listKeys(Session& session, std::vector<backend::KeyEntry>& entries) {
  std::vector<KeyFacts> keys;
  std::size_t privateCount = 0;
  // Private keys must come first: the test for a public key's pair looks only at the private keys
  // already collected.
  for (CK_OBJECT_CLASS type : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    Template match;
    match.number(CKA_CLASS, type).flag(CKA_TOKEN, true);
    std::vector<CK_OBJECT_HANDLE> found;
    SECURITY_STATUS status = session.find(match, found);
    if (status != ERROR_SUCCESS) return status;
    for (CK_OBJECT_HANDLE object : found) {
      KeyFacts facts;
      status = factsOf(session, object, facts);
      if (status != ERROR_SUCCESS) return status;
      if (type == CKO_PUBLIC_KEY) {
        // A public key is listed when no private key is its pair: none with
        // its id, or, without an id, none with its label and no id.
        bool paired = false;
        for (std::size_t i = 0; i < privateCount && !paired; ++i) {
          const KeyFacts& p = keys[i];
          paired = facts.id.empty() ? p.id.empty() && p.hasLabel && facts.hasLabel && p.label == facts.label
                                    : p.id == facts.id;
        }
        if (paired) continue;
      }
      keys.push_back(std::move(facts));
    }
    // Fixes the range of the pair test. Public keys are appended behind it, so two public keys
    // with the same id do not hide each other.
    if (type == CKO_PRIVATE_KEY) privateCount = keys.size();
  }
  for (const KeyFacts& key : keys) {
    // The count includes the key itself, so 1 means that the label is unique. Two keys labelled
    // "web" with ids 01 and 02 both count 2 and are listed as "pkcs11:object=web;id=%01" and
    // "pkcs11:object=web;id=%02". Public keys left out as paired do not count, so an ordinary pair
    // keeps its plain label.
    std::size_t alike = 0;
    for (const KeyFacts& other : keys) alike += other.hasLabel && key.hasLabel && other.label == key.label ? 1 : 0;
    const std::wstring name =
        key.hasLabel && alike == 1
            ? base::fromUtf8(reinterpret_cast<const unsigned char*>(key.label.data()), key.label.size())
            : keyUri(key);
    entries.push_back(backend::KeyEntry{name, key.algorithmName});
  }
  return ERROR_SUCCESS;
}

// Tries the name as a label before reading it as a URI, so a key whose label itself looks like
// "pkcs11:..." is still found by it. On success exactly one of the two handles is set: publicKey
// only when no private key matched. A caller that has a private key gets its public half from
// pairedPublicKey.
SECURITY_STATUS findKey(Session& session, const std::wstring& name, CK_OBJECT_HANDLE& privateKey,
                        CK_OBJECT_HANDLE& publicKey) {
  privateKey = publicKey = CK_INVALID_HANDLE;
  const std::string label = nameBytes(name);
  Template byLabel;
  byLabel.number(CKA_CLASS, CKO_PRIVATE_KEY).flag(CKA_TOKEN, true).text(CKA_LABEL, label);
  SECURITY_STATUS status = findFirst(session, byLabel, privateKey);
  // Leaves on an error as well as on a hit; only a clean search without a match goes on to the
  // next step.
  if (status != ERROR_SUCCESS || privateKey != CK_INVALID_HANDLE) return status;
  Template publicAlone;
  publicAlone.number(CKA_CLASS, CKO_PUBLIC_KEY).flag(CKA_TOKEN, true).text(CKA_LABEL, label);
  status = findFirst(session, publicAlone, publicKey);
  if (status != ERROR_SUCCESS || publicKey != CK_INVALID_HANDLE) return status;
  KeyUri uri;
  if (keyUriOf(name, uri)) {
    for (CK_OBJECT_CLASS type : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
      Template byUri;
      byUri.number(CKA_CLASS, type).flag(CKA_TOKEN, true);
      if (uri.hasLabel) byUri.text(CKA_LABEL, uri.label);
      if (uri.hasId) byUri.bytes(CKA_ID, uri.id);
      // Binds to the output that belongs to this class, so the search writes the handle straight
      // to the caller.
      CK_OBJECT_HANDLE& found = type == CKO_PRIVATE_KEY ? privateKey : publicKey;
      status = findFirst(session, byUri, found);
      if (status != ERROR_SUCCESS || found != CK_INVALID_HANDLE) return status;
    }
  }
  return NTE_BAD_KEYSET;
}

// A failed search gives CK_INVALID_HANDLE too, so the caller cannot tell it from a missing public
// key.
CK_OBJECT_HANDLE pairedPublicKey(Session& session, const KeyFacts& facts) {
  Template match;
  match.number(CKA_CLASS, CKO_PUBLIC_KEY).bytes(CKA_ID, facts.id);
  // Without an id, the label ties the pair.
  if (facts.id.empty()) {
    // With neither id nor label the search would ask only for a public key with an empty id, and
    // could return one of an unrelated key.
    if (!facts.hasLabel) return CK_INVALID_HANDLE;
    match.text(CKA_LABEL, facts.label);
  }
  CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
  findFirst(session, match, found);
  return found;
}

// Compares labels only and does not read the name as a URI, unlike findKey. exists means something
// only when the status is success.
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
                               CK_OBJECT_HANDLE& data, PropertyMap& properties, std::vector<CK_OBJECT_HANDLE>* all) {
  data = CK_INVALID_HANDLE;
  properties.clear();
  if (all != nullptr) all->clear();
  Template match;
  // Application and label narrow the search, but keys may share a label, so the id recorded inside
  // the value decides below which record belongs to this key.
  match.number(CKA_CLASS, CKO_DATA).text(CKA_APPLICATION, kApplication).text(CKA_LABEL, nameBytes(name));
  std::vector<CK_OBJECT_HANDLE> found;
  const SECURITY_STATUS status = session.find(match, found);
  if (status != ERROR_SUCCESS) return status;
  for (CK_OBJECT_HANDLE object : found) {
    std::vector<Session::Value> v;
    // A record that cannot be read or decoded is passed over, so one bad object does not keep the
    // key's own record from being found.
    if (session.read(object, {CKA_VALUE}, v) != ERROR_SUCCESS || !v[0].readable) continue;
    SecretBytes recordedId;
    PropertyMap recorded;
    if (!decodeProperties(v[0].bytes, recordedId, recorded) || recordedId != id) continue;
    if (all != nullptr) all->push_back(object);
    // The first matching record supplies data and properties. Later ones go only into all, where
    // the caller can reach them.
    if (data != CK_INVALID_HANDLE) continue;
    data = object;
    properties = std::move(recorded);
  }
  return ERROR_SUCCESS;
}

const char kStandInPrefix[] = "Varnok stand-in ";

std::string standInLabel(const SecretBytes& id) {
  std::string label = kStandInPrefix;
  base::appendHex(id.begin(), id.end(), /*upper=*/false, label);
  return label;
}

SECURITY_STATUS findLeftovers(Session& session, std::vector<Leftover>& found) {
  found.clear();
  // sizeof counts the terminating zero, which a stored label does not have: 17 - 1 = 16 bytes to
  // compare.
  const std::size_t prefixSize = sizeof kStandInPrefix - 1;
  struct Kind {
    CK_OBJECT_CLASS type;
    const wchar_t* what;
  };
  for (const Kind kind : {Kind{CKO_PRIVATE_KEY, L"private key"}, Kind{CKO_PUBLIC_KEY, L"public key"},
                          Kind{CKO_SECRET_KEY, L"secret"}}) {
    // Session objects too: a token may keep those (the TPM token does).
    Template match;
    match.number(CKA_CLASS, kind.type);
    std::vector<CK_OBJECT_HANDLE> objects;
    SECURITY_STATUS status = session.find(match, objects);
    if (status != ERROR_SUCCESS) return status;
    for (CK_OBJECT_HANDLE object : objects) {
      if (session.isStandIn(object)) continue;  // in use by this process
      std::vector<Session::Value> v;
      status = session.read(object, {CKA_LABEL}, v);
      if (status != ERROR_SUCCESS) return status;
      if (!v[0].readable || v[0].bytes.size() <= prefixSize ||
          std::memcmp(v[0].bytes.data(), kStandInPrefix, prefixSize) != 0) {
        continue;
      }
      const std::wstring label = base::fromUtf8(v[0].bytes.data(), v[0].bytes.size());
      found.push_back(Leftover{object, std::wstring(L"stand-in ") + kind.what + L" '" + label + L"'"});
    }
  }
  Template records;
  // No label in this search: records of any key name are wanted, and the id inside each tells
  // whether its key still exists.
  records.number(CKA_CLASS, CKO_DATA).text(CKA_APPLICATION, kApplication);
  std::vector<CK_OBJECT_HANDLE> objects;
  SECURITY_STATUS status = session.find(records, objects);
  if (status != ERROR_SUCCESS) return status;
  for (CK_OBJECT_HANDLE object : objects) {
    std::vector<Session::Value> v;
    status = session.read(object, {CKA_VALUE, CKA_LABEL}, v);
    if (status != ERROR_SUCCESS) return status;
    SecretBytes id;
    PropertyMap properties;
    if (!v[0].readable || !decodeProperties(v[0].bytes, id, properties)) continue;  // not one of ours
    bool keyed = false;
    for (CK_OBJECT_CLASS type : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
      Template key;
      key.number(CKA_CLASS, type).bytes(CKA_ID, id);
      CK_OBJECT_HANDLE any = CK_INVALID_HANDLE;
      status = findFirst(session, key, any);
      // An error ends the whole run here. Taken as "no key", it would report the record of an
      // existing key as a leftover.
      if (status != ERROR_SUCCESS) return status;
      keyed = keyed || any != CK_INVALID_HANDLE;
    }
    if (keyed) continue;
    const std::wstring label = v[1].readable ? base::fromUtf8(v[1].bytes.data(), v[1].bytes.size()) : L"";
    found.push_back(Leftover{object, L"properties record of '" + label + L"', whose key is gone"});
  }
  return ERROR_SUCCESS;
}

// Does as much as it can and reports nothing: a failed search for one class still lets the other
// be cleared, and the results of destroy are ignored. Everything with the id goes, so the id must
// belong only to the key being removed.
void removeById(Session& session, const SecretBytes& id) {
  for (CK_OBJECT_CLASS type : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    Template match;
    match.number(CKA_CLASS, type).bytes(CKA_ID, id);
    std::vector<CK_OBJECT_HANDLE> found;
    if (session.find(match, found) != ERROR_SUCCESS) continue;
    for (CK_OBJECT_HANDLE object : found) session.destroy(object);
  }
}

// Intersects two ranges: 1024 to 8192 from the seam and 2048 to 4096 from the token give 2048 to
// 4096. The seam's range stands unchanged for curve algorithms, and when the token gives no
// mechanism information or a maximum of 0.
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
  // Ranges that do not overlap, such as 1024 to 8192 against 256 to 512, would leave minimum above
  // maximum. Both become the default length, so callers can rely on minimum <= maximum.
  if (minimum > maximum) minimum = maximum = algorithm.defaultLength;
}

DWORD defaultLength(Session& session, const common::Algorithm& algorithm) {
  DWORD minimum = 0, maximum = 0;
  tokenLengths(session, algorithm, minimum, maximum);
  // A default of 2048 becomes 3072 when the token starts at 3072, and stays 2048 when it lies
  // within the range.
  return std::min(std::max(algorithm.defaultLength, minimum), maximum);
}

}  // namespace keystore::pkcs11
