#include "token/objects.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_set>

#include "bits.h"
#include "hex.h"
#include "percent.h"
#include "pkcs11_uri.h"
#include "token/convert.h"
#include "token/records.h"
#include "utf8.h"

namespace keystore::pkcs11 {
namespace {

using common::Family;

// KeyFacts is what a listing needs of a key object.
struct KeyFacts {
  CK_OBJECT_CLASS objectClass = CKO_PRIVATE_KEY;
  const common::Algorithm* algorithm = nullptr;  // null: none the seam knows
  std::wstring algorithmName;  // the algorithm's name, or what the key is
  bool hasLabel = false;
  std::string label;  // CKA_LABEL as stored (UTF-8)
  SecretBytes id;     // CKA_ID
};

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

// keyUri is the RFC 7512 name of a key that its label alone does not name.
std::wstring keyUri(const KeyFacts& facts) {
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
  bool hasLabel = false;
  std::string label;
  bool hasId = false;
  SecretBytes id;
};

// keyUriOf reads a key's RFC 7512 name: false for any other name, or one
// with attributes beyond object and id.
bool keyUriOf(const std::wstring& name, KeyUri& uri) {
  const std::vector<base::pkcs11_uri::Attribute> attributes = base::pkcs11_uri::attributesOf(name);
  if (attributes.empty()) return false;
  const std::string utf8 = base::toUtf8(name);
  const std::vector<base::pkcs11_uri::Attribute> bytes = base::pkcs11_uri::attributesOf(utf8);
  for (const base::pkcs11_uri::Attribute& a : bytes) {
    if (a.empty) continue;
    const std::string attribute = base::pkcs11_uri::nameOf(utf8, a);
    if (a.inQuery || !a.hasValue) return false;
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

// destroyedSinceTheSearch: an object found is no more (another thread or
// process destroyed it since the search), as the answer of a reading of it
// says.
bool destroyedSinceTheSearch(const Outcome& outcome) {
  return outcome.finding == Finding::None && outcome.rv == CKR_OBJECT_HANDLE_INVALID;
}

// Found is an object a search found, and what was read of it.
struct Found {
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  std::vector<Value> v;  // in the order of the attributes wanted
};

// search finds the objects that match the template, in the token's order,
// and reads of each, in one call, the attributes wanted and those the
// template asked for (its class, key type, label, id, application), which
// must hold what it asked: an object that does not is the module's fault
// (NotAsked, on C_FindObjects), and the search fails. CKA_TOKEN alone is
// not read back: the TPM token finds a public key it took as a session
// object among its stored ones, and reports it as a session object. A
// handle found twice is one object; an object destroyed since the search is
// left out.
Outcome search(Sessions& session, Template& match, const std::vector<Wanted>& wanted, std::vector<Found>& found) {
  found.clear();
  std::vector<CK_OBJECT_HANDLE> handles;
  Outcome outcome = session.find(match, handles);
  if (!outcome.ok()) return outcome;
  std::vector<Wanted> reading = wanted;
  std::vector<std::size_t> readAt(match.count());
  std::vector<std::size_t> checked;
  for (std::size_t i = 0; i < match.count(); ++i) {
    if (match.typeAt(i) == CKA_TOKEN) continue;
    checked.push_back(i);
    const auto same = std::find_if(reading.begin(), reading.end(),
                                   [&](const Wanted& w) { return w.type == match.typeAt(i); });
    if (same != reading.end()) {
      readAt[i] = static_cast<std::size_t>(same - reading.begin());
    } else {
      readAt[i] = reading.size();
      // Room for the value asked and no more: a longer one is not it.
      reading.push_back(Wanted{match.typeAt(i), match.sizeAt(i)});
    }
  }
  std::unordered_set<CK_OBJECT_HANDLE> met;
  met.reserve(handles.size());
  found.reserve(handles.size());
  for (CK_OBJECT_HANDLE object : handles) {
    if (!met.insert(object).second) continue;
    Found f;
    f.object = object;
    outcome = session.read(object, reading, f.v);
    if (destroyedSinceTheSearch(outcome)) continue;
    if (!outcome.ok()) return outcome;
    for (std::size_t i : checked) {
      if (!match.heldIn(i, f.v[readAt[i]])) {
        found.clear();
        return Outcome::found("C_FindObjects", Finding::NotAsked);
      }
    }
    f.v.resize(wanted.size());
    found.push_back(std::move(f));
  }
  return Outcome();
}

// pairOf matches the private key of a pair by its CKA_ID.
Template pairOf(const SecretBytes& id) {
  Template pair;
  pair.number(CKA_CLASS, CKO_PRIVATE_KEY).number(CKA_KEY_TYPE, CKK_EC).bytes(CKA_ID, id);
  return pair;
}

// algorithmOf is the seam's algorithm of a key type: ECDSA for a curve key
// that signs, ECDH for one that only derives; null for none the seam knows.
const common::Algorithm* algorithmOf(CK_KEY_TYPE type, const Value& ecParams, bool derives, bool signs) {
  if (type == CKK_RSA) return common::findAlgorithm(L"RSA");
  if (type == CKK_DH) return common::findAlgorithm(L"DH");
  if (type != CKK_EC) return nullptr;
  const char* curve = ecParams.readable ? curveOfParams(ecParams.bytes) : nullptr;
  return curve != nullptr ? curveAlgorithm(curve, derives && !signs) : nullptr;
}

// Described is an object an opening found, as its one reading gave it.
struct Described {
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  CK_OBJECT_CLASS objectClass = static_cast<CK_OBJECT_CLASS>(-1);
  CK_KEY_TYPE keyType = static_cast<CK_KEY_TYPE>(-1);
  std::vector<Value> v;  // in the order of kDescribing
};

// kDescribing is what an opening reads of each object it found, in one
// call: what the object is, and of a key everything the opening needs. Of
// these each class of object has some; a token answers the others as
// absent (CKR_ATTRIBUTE_TYPE_INVALID), and no secret value is among them.
enum DescribedAt {
  kClassAt, kKeyTypeAt, kIdAt, kApplicationAt, kEcParamsAt, kSignAt, kDeriveAt, kDecryptAt, kExtractableAt,
  kSensitiveAt, kModulusAt, kExponentAt, kPointAt
};
const CK_ATTRIBUTE_TYPE kDescribing[] = {
    CKA_CLASS,     CKA_KEY_TYPE,  CKA_ID,          CKA_APPLICATION, CKA_EC_PARAMS,       CKA_SIGN,    CKA_DERIVE,
    CKA_DECRYPT,   CKA_EXTRACTABLE, CKA_SENSITIVE, CKA_MODULUS,     CKA_PUBLIC_EXPONENT, CKA_EC_POINT};

// describeFound searches and describes each object found.
Outcome describeFound(Sessions& session, Template& match, std::vector<Described>& objects) {
  objects.clear();
  std::vector<Found> found;
  const Outcome outcome =
      search(session, match, std::vector<Wanted>(std::begin(kDescribing), std::end(kDescribing)), found);
  if (!outcome.ok()) return outcome;
  objects.reserve(found.size());
  for (Found& f : found) {
    Described d;
    d.object = f.object;
    d.v = std::move(f.v);
    d.objectClass = numberIn(d.v[kClassAt], static_cast<CK_OBJECT_CLASS>(-1));
    d.keyType = numberIn(d.v[kKeyTypeAt], static_cast<CK_KEY_TYPE>(-1));
    objects.push_back(std::move(d));
  }
  return outcome;
}

bool isKey(const std::vector<Described>& objects) {
  for (const Described& d : objects) {
    if (d.objectClass == CKO_PRIVATE_KEY || d.objectClass == CKO_PUBLIC_KEY) return true;
  }
  return false;
}

const Described* firstOf(const std::vector<Described>& objects, CK_OBJECT_CLASS type) {
  for (const Described& d : objects) {
    if (d.objectClass == type) return &d;
  }
  return nullptr;
}

// takePublicNumbers keeps the public numbers an object's description holds:
// an RSA key's modulus and exponent (a private key has them too), a curve
// public key's point and the key made of it; false when it has none.
bool takePublicNumbers(const Described& d, const common::Algorithm& algorithm, FoundKey& found) {
  if (algorithm.family == Family::Rsa) {
    if (!d.v[kModulusAt].readable || !d.v[kExponentAt].readable) return false;
    found.modulus = d.v[kModulusAt].bytes;
    found.exponent = d.v[kExponentAt].bytes;
    return true;
  }
  if (algorithm.curve == nullptr || !d.v[kPointAt].readable) return false;
  const std::size_t pointSize = 1 + 2 * base::bytesForBits(algorithm.defaultLength);
  if (!unwrapPoint(d.v[kPointAt].bytes, pointSize, found.point)) return false;
  found.publicPoint = ecKey(algorithm.curve, found.point, nullptr);
  return found.publicPoint != nullptr;
}

// usageOfPrivateHalf reads whether the private key of a curve pair (its
// CKA_ID) derives and signs: a public key alone carries no usage of its own.
// Both false when the token has no such key or it cannot be read.
void usageOfPrivateHalf(Sessions& session, const SecretBytes& id, bool& derives, bool& signs) {
  derives = signs = false;
  if (id.empty()) return;
  Template pair = pairOf(id);
  std::vector<Found> found;
  if (!search(session, pair, {CKA_DERIVE, CKA_SIGN}, found).ok() || found.empty()) return;
  derives = flagIn(found.front().v[0]);
  signs = flagIn(found.front().v[1]);
}

// foundKey makes what an opening found of the objects described: the first
// private key, else the first public key; the pair's public key, among them
// or else searched by its CKA_ID; the key's properties records among those
// labelled with its name (records), each read back: of application
// "varnok", in the format encodeProperties writes, holding the key's CKA_ID.
Outcome foundKey(Sessions& session, const std::vector<Described>& objects, const std::vector<Described>& records,
                 FoundKey& found) {
  found.present = true;
  const Described* privateKey = firstOf(objects, CKO_PRIVATE_KEY);
  const Described* publicKey = privateKey == nullptr ? firstOf(objects, CKO_PUBLIC_KEY) : nullptr;
  const Described* key = privateKey != nullptr ? privateKey : publicKey;
  const SecretBytes& id = key->v[kIdAt].bytes;
  const bool hasId = key->v[kIdAt].readable && !id.empty();
  std::vector<Described> searched;
  if (privateKey != nullptr) {
    // The pair's public key has the private key's CKA_ID and key type; one
    // without an id is tied by the label, which all found share.
    for (const Described& d : objects) {
      if (d.objectClass != CKO_PUBLIC_KEY || d.keyType != privateKey->keyType) continue;
      const bool sameId = d.v[kIdAt].readable && !d.v[kIdAt].bytes.empty() && d.v[kIdAt].bytes == id;
      if (hasId ? sameId : !d.v[kIdAt].readable || d.v[kIdAt].bytes.empty()) {
        publicKey = &d;
        break;
      }
    }
    if (publicKey == nullptr && hasId) {
      Template pair;
      pair.number(CKA_CLASS, CKO_PUBLIC_KEY).number(CKA_KEY_TYPE, privateKey->keyType).bytes(CKA_ID, id);
      if (describeFound(session, pair, searched).ok() && !searched.empty()) publicKey = &searched.front();
    }
  }
  bool derives = flagIn(key->v[kDeriveAt]), signs = flagIn(key->v[kSignAt]);
  if (privateKey == nullptr && key->keyType == CKK_EC) usageOfPrivateHalf(session, hasId ? id : SecretBytes(), derives, signs);
  const Value& params =
      key->v[kEcParamsAt].readable || publicKey == nullptr ? key->v[kEcParamsAt] : publicKey->v[kEcParamsAt];
  found.algorithm = algorithmOf(key->keyType, params, derives, signs);
  if (found.algorithm == nullptr) return Outcome();
  found.privateKey = privateKey != nullptr ? privateKey->object : CK_INVALID_HANDLE;
  found.publicKey = publicKey != nullptr ? publicKey->object : CK_INVALID_HANDLE;
  if (key->v[kIdAt].readable) found.id = id;
  if (privateKey != nullptr) {
    found.extractable = flagIn(privateKey->v[kExtractableAt]);
    found.sensitive = !privateKey->v[kSensitiveAt].readable || flagIn(privateKey->v[kSensitiveAt]);
    found.decrypts = flagIn(privateKey->v[kDecryptAt]);
    found.signs = signs;
    found.derives = derives;
  }
  for (const Described* d : {privateKey, publicKey}) {
    if (d != nullptr && takePublicNumbers(*d, *found.algorithm, found)) break;
  }
  // The key's properties records, in the order found; the first holds its
  // properties.
  for (const Described& d : records) {
    if (d.objectClass != CKO_DATA || textIn(d.v[kApplicationAt]) != kApplication) continue;
    std::vector<Value> v;
    if (!session.read(d.object, {{CKA_VALUE, 1024}}, v).ok() || !v[0].readable) continue;
    SecretBytes recordedId;
    PropertyMap recorded;
    if (!decodeProperties(v[0].bytes, recordedId, recorded) || recordedId != found.id) continue;
    found.records.push_back(d.object);
    if (found.data != CK_INVALID_HANDLE) continue;
    found.data = d.object;
    found.properties = std::move(recorded);
  }
  return Outcome();
}

// The attributes a listing reads of each key, in one call.
enum ListedAt { kListedKeyTypeAt, kListedLabelAt, kListedIdAt, kListedEcParamsAt, kListedDeriveAt, kListedSignAt };
const CK_ATTRIBUTE_TYPE kListing[] = {CKA_KEY_TYPE, CKA_LABEL, CKA_ID, CKA_EC_PARAMS, CKA_DERIVE, CKA_SIGN};

// factsOf describes a listed key as its reading gave it: its algorithm from
// its key type, its curve and its usage (a curve key that signs is ECDSA,
// one that only derives ECDH).
KeyFacts factsOf(const Found& key, CK_OBJECT_CLASS objectClass, bool derives, bool signs) {
  KeyFacts facts;
  facts.objectClass = objectClass;
  const std::vector<Value>& v = key.v;
  facts.hasLabel = v[kListedLabelAt].readable && !v[kListedLabelAt].bytes.empty();
  if (facts.hasLabel) facts.label.assign(v[kListedLabelAt].bytes.begin(), v[kListedLabelAt].bytes.end());
  if (v[kListedIdAt].readable) facts.id = v[kListedIdAt].bytes;
  const CK_KEY_TYPE type = numberIn(v[kListedKeyTypeAt], static_cast<CK_KEY_TYPE>(-1));
  facts.algorithm = algorithmOf(type, v[kListedEcParamsAt], derives, signs);
  facts.algorithmName = facts.algorithm != nullptr ? facts.algorithm->name : keyTypeName(type);
  return facts;
}

}  // namespace

Outcome listKeys(Sessions& session, std::vector<ListedKey>& entries) {
  const std::vector<Wanted> reading(std::begin(kListing), std::end(kListing));
  std::vector<Found> privateKeys, publicKeys;
  for (auto [type, found] : {std::pair<CK_OBJECT_CLASS, std::vector<Found>*>{CKO_PRIVATE_KEY, &privateKeys},
                             std::pair<CK_OBJECT_CLASS, std::vector<Found>*>{CKO_PUBLIC_KEY, &publicKeys}}) {
    Template match;
    match.number(CKA_CLASS, type).flag(CKA_TOKEN, true);
    const Outcome outcome = search(session, match, reading, *found);
    if (!outcome.ok()) return outcome;
  }
  std::vector<KeyFacts> keys;
  keys.reserve(privateKeys.size() + publicKeys.size());
  // The private keys' ids, and the labels of those without one, sorted: a
  // public key is listed when no private key is its pair (none with its id,
  // or, without an id, none with its label and no id), and a curve public
  // key's usage is its private half's.
  std::map<SecretBytes, std::size_t> byId;
  std::map<std::string, std::size_t> labelledWithoutId;
  // A stand-in is an unnamed key's object, which no listing shows: a
  // leftover one is the cleanup's (leftovers.h).
  auto standIn = [](const KeyFacts& facts) { return facts.hasLabel && facts.label.rfind(kStandInPrefix, 0) == 0; };
  for (const Found& key : privateKeys) {
    KeyFacts listed = factsOf(key, CKO_PRIVATE_KEY, flagIn(key.v[kListedDeriveAt]), flagIn(key.v[kListedSignAt]));
    if (standIn(listed)) continue;
    keys.push_back(std::move(listed));
    const KeyFacts& facts = keys.back();
    if (!facts.id.empty()) {
      byId.emplace(facts.id, keys.size() - 1);
    } else if (facts.hasLabel) {
      labelledWithoutId.emplace(facts.label, keys.size() - 1);
    }
  }
  for (const Found& key : publicKeys) {
    // A public key alone carries no usage of its own; its private half
    // would decide, and it is not a listed key (else the pair is listed by
    // it).
    KeyFacts facts = factsOf(key, CKO_PUBLIC_KEY, /*derives=*/false, /*signs=*/false);
    if (standIn(facts)) continue;
    const bool paired = facts.id.empty() ? facts.hasLabel && labelledWithoutId.count(facts.label) != 0
                                         : byId.count(facts.id) != 0;
    if (!paired) keys.push_back(std::move(facts));
  }
  // A label that another listed key has too names neither.
  std::map<std::string, std::size_t> alike;
  for (const KeyFacts& key : keys) {
    if (key.hasLabel) ++alike[key.label];
  }
  entries.reserve(entries.size() + keys.size());
  for (const KeyFacts& key : keys) {
    const std::wstring name =
        key.hasLabel && alike[key.label] == 1
            ? base::fromUtf8(reinterpret_cast<const unsigned char*>(key.label.data()), key.label.size())
            : keyUri(key);
    entries.push_back(ListedKey{name, key.algorithmName});
  }
  return Outcome();
}

Outcome findKey(Sessions& session, const std::wstring& name, FoundKey& found) {
  found = FoundKey{};
  const std::string label = nameBytes(name);
  Template byLabel;
  byLabel.flag(CKA_TOKEN, true).text(CKA_LABEL, label);
  // One search finds the key's objects and its properties records, all
  // labelled with its name.
  std::vector<Described> labelled;
  Outcome outcome = describeFound(session, byLabel, labelled);
  if (!outcome.ok()) return outcome;
  if (isKey(labelled)) return foundKey(session, labelled, labelled, found);
  KeyUri uri;
  if (!keyUriOf(name, uri)) return Outcome();
  Template byUri;
  byUri.flag(CKA_TOKEN, true);
  if (uri.hasLabel) byUri.text(CKA_LABEL, uri.label);
  if (uri.hasId) byUri.bytes(CKA_ID, uri.id);
  std::vector<Described> keys;
  outcome = describeFound(session, byUri, keys);
  if (!outcome.ok()) return outcome;
  if (!isKey(keys)) return Outcome();
  return foundKey(session, keys, labelled, found);
}

Outcome namedKeyExists(Sessions& session, const std::wstring& name, bool& exists) {
  exists = false;
  std::vector<CK_OBJECT_HANDLE> objects;
  return namedObjects(session, name, objects, &exists);
}

Outcome namedObjects(Sessions& session, const std::wstring& name, std::vector<CK_OBJECT_HANDLE>& objects,
                     bool* anyKey) {
  objects.clear();
  Template match;
  match.flag(CKA_TOKEN, true).text(CKA_LABEL, nameBytes(name));
  std::vector<Found> found;
  const Outcome outcome = search(session, match, {CKA_CLASS, CKA_APPLICATION}, found);
  if (!outcome.ok()) return outcome;
  std::vector<CK_OBJECT_HANDLE> records, privateKeys, publicKeys;
  for (const Found& f : found) {
    const CK_OBJECT_CLASS type = numberIn(f.v[0], static_cast<CK_OBJECT_CLASS>(-1));
    if (type == CKO_PRIVATE_KEY) {
      privateKeys.push_back(f.object);
    } else if (type == CKO_PUBLIC_KEY) {
      publicKeys.push_back(f.object);
    } else if (type == CKO_DATA && textIn(f.v[1]) == kApplication) {
      records.push_back(f.object);
    } else {
      continue;
    }
    // Whether a key has the name is all a creation asks; the first one
    // found answers it.
    if (anyKey != nullptr && type != CKO_DATA) {
      *anyKey = true;
      return Outcome();
    }
  }
  objects = std::move(records);
  objects.insert(objects.end(), privateKeys.begin(), privateKeys.end());
  objects.insert(objects.end(), publicKeys.begin(), publicKeys.end());
  return Outcome();
}

Outcome findLeftovers(Sessions& session, std::vector<Leftover>& found) {
  found.clear();
  struct Kind {
    CK_OBJECT_CLASS type;
    const wchar_t* what;
  };
  for (const Kind kind : {Kind{CKO_PRIVATE_KEY, L"private key"}, Kind{CKO_PUBLIC_KEY, L"public key"},
                          Kind{CKO_SECRET_KEY, L"secret"}}) {
    // Session objects too: a token may keep those (the TPM token does).
    Template match;
    match.number(CKA_CLASS, kind.type);
    std::vector<Found> objects;
    const Outcome outcome = search(session, match, {CKA_LABEL, CKA_ID}, objects);
    if (!outcome.ok()) return outcome;
    for (const Found& f : objects) {
      if (session.isStandIn(f.object)) continue;  // in use by this process
      // A stand-in is labelled with its own CKA_ID, as the bridge made it.
      if (!f.v[0].readable || !f.v[1].readable || f.v[1].bytes.empty() ||
          textIn(f.v[0]) != standInLabel(f.v[1].bytes)) {
        continue;
      }
      const std::wstring label = base::fromUtf8(f.v[0].bytes.data(), f.v[0].bytes.size());
      found.push_back(Leftover{f.object, std::wstring(L"stand-in ") + kind.what + L" '" + label + L"'"});
    }
  }
  Template records;
  records.number(CKA_CLASS, CKO_DATA).text(CKA_APPLICATION, kApplication);
  std::vector<Found> objects;
  Outcome outcome = search(session, records, {CKA_VALUE, CKA_LABEL}, objects);
  if (!outcome.ok()) return outcome;
  for (const Found& f : objects) {
    SecretBytes id;
    PropertyMap properties;
    if (!f.v[0].readable || !decodeProperties(f.v[0].bytes, id, properties)) continue;  // not one of ours
    bool keyed = false;
    for (CK_OBJECT_CLASS type : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
      Template key;
      key.number(CKA_CLASS, type).bytes(CKA_ID, id);
      std::vector<Found> keys;
      outcome = search(session, key, {}, keys);
      if (!outcome.ok()) return outcome;
      keyed = keyed || !keys.empty();
    }
    if (keyed) continue;
    const std::wstring label = f.v[1].readable ? base::fromUtf8(f.v[1].bytes.data(), f.v[1].bytes.size()) : L"";
    found.push_back(Leftover{f.object, L"properties record of '" + label + L"', whose key is gone"});
  }
  return Outcome();
}

void removeById(Sessions& session, const SecretBytes& id) {
  for (CK_OBJECT_CLASS type : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    Template match;
    match.number(CKA_CLASS, type).bytes(CKA_ID, id);
    std::vector<Found> found;
    if (!search(session, match, {}, found).ok()) continue;
    for (const Found& f : found) session.destroy(f.object);
  }
}

void tokenLengths(Sessions& session, const common::Algorithm& algorithm, DWORD& minimum, DWORD& maximum) {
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

DWORD defaultLength(Sessions& session, const common::Algorithm& algorithm) {
  DWORD minimum = 0, maximum = 0;
  tokenLengths(session, algorithm, minimum, maximum);
  return std::min(std::max(algorithm.defaultLength, minimum), maximum);
}

}  // namespace keystore::pkcs11
