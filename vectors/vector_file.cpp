#include "vector_file.h"

#include <cstring>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "hex.h"

namespace vectors {
namespace {

using nlohmann::json;

struct SchemaFamily {
  const char* schema;
  Family family;
};

// The schemas that a family runs, as the files name them (with or without
// the ".json" of the schema's own file name).
const SchemaFamily kSchemas[] = {
    {"ecdsa_p1363_verify_schema_v1", Family::EcdsaVerify},
    {"ecdh_ecpoint_test_schema_v1", Family::Ecdh},
    {"rsassa_pkcs1_verify_schema_v1", Family::RsaPkcs1Verify},
    {"rsassa_pkcs1_generate_schema_v1", Family::RsaPkcs1Sign},
    {"rsassa_pss_verify_schema_v1", Family::RsaPssVerify},
    {"rsaes_oaep_decrypt_schema_v1", Family::RsaOaepDecrypt},
    {"rsaes_pkcs1_decrypt_schema_v1", Family::RsaPkcs1Decrypt},
};

struct HashEntry {
  const char* fileName;  // as the files spell it
  Hash hash;
  const wchar_t* platformName;
  std::size_t size;
};

const HashEntry kHashes[] = {
    {"SHA-1", Hash::Sha1, L"SHA1", 20},
    {"SHA-256", Hash::Sha256, L"SHA256", 32},
    {"SHA-384", Hash::Sha384, L"SHA384", 48},
    {"SHA-512", Hash::Sha512, L"SHA512", 64},
};

struct CurveEntry {
  const char* fileName;
  Curve curve;
  std::size_t size;
};

const CurveEntry kCurves[] = {
    {"secp256r1", Curve::P256, 32},
    {"secp384r1", Curve::P384, 48},
    {"secp521r1", Curve::P521, 66},
};

// Failure carries the reason a file cannot be read out of the nested
// readers; readVectorFile catches it, and nothing else sees it.
struct Failure {
  std::string reason;
};

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw Failure{where.empty() ? what : where + ": " + what};
}

std::string at(const std::string& where, const char* name) { return where.empty() ? name : where + "." + name; }

std::string at(const std::string& where, const char* name, std::size_t index) {
  return at(where, name) + "[" + std::to_string(index) + "]";
}

// nestingDepth is the deepest nesting of arrays and objects in the text,
// strings skipped; it stops counting once past the bound.
std::size_t nestingDepth(const std::string& text) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > kMaxNesting) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

const json& member(const json& object, const std::string& where, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) fail(where, std::string(name) + " is missing");
  return *it;
}

const json* optionalMember(const json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const json& objectMember(const json& object, const std::string& where, const char* name) {
  const json& value = member(object, where, name);
  if (!value.is_object()) fail(at(where, name), "not an object");
  return value;
}

const json& arrayMember(const json& object, const std::string& where, const char* name) {
  const json& value = member(object, where, name);
  if (!value.is_array()) fail(at(where, name), "not an array");
  return value;
}

std::string stringMember(const json& object, const std::string& where, const char* name) {
  const json& value = member(object, where, name);
  if (!value.is_string()) fail(at(where, name), "not a string");
  return value.get<std::string>();
}

std::uint64_t unsignedMember(const json& object, const std::string& where, const char* name, std::uint64_t bound) {
  const json& value = member(object, where, name);
  if (!value.is_number_unsigned()) fail(at(where, name), "not a whole number of 0 or more");
  const std::uint64_t number = value.get<std::uint64_t>();
  if (number > bound) fail(at(where, name), std::to_string(number) + " is beyond any key size");
  return number;
}

// hexBytes decodes a hex string of at most bound bytes.
Bytes hexBytes(const std::string& text, const std::string& where, std::size_t bound) {
  if (text.size() % 2 != 0) fail(where, "hex of odd length");
  if (text.size() / 2 > bound) {
    fail(where, std::to_string(text.size() / 2) + " bytes, more than the " + std::to_string(bound) + " allowed");
  }
  Bytes bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = base::hexDigitValue(text[2 * i]), low = base::hexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) fail(where, "not hex");
    bytes[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return bytes;
}

Bytes dataMember(const json& object, const std::string& where, const char* name) {
  return hexBytes(stringMember(object, where, name), at(where, name), kMaxDataBytes);
}

// numberMember decodes a big-endian number given in hex (Wycheproof writes a
// sign byte of 00 before a high bit) without its leading zero bytes; a
// number beyond any key size is refused.
Bytes numberMember(const json& object, const std::string& where, const char* name) {
  const std::string text = stringMember(object, where, name);
  std::size_t skip = 0;
  while (skip + 1 < text.size() && text[skip] == '0' && text[skip + 1] == '0') skip += 2;
  const std::string where2 = at(where, name);
  if (text.size() % 2 != 0) fail(where2, "hex of odd length");
  if ((text.size() - skip) / 2 > kMaxNumberBytes) {
    fail(where2, "a number of " + std::to_string((text.size() - skip) * 4) + " bits is beyond any key size");
  }
  return hexBytes(text.substr(skip), where2, kMaxNumberBytes);
}

Bytes optionalNumber(const json& object, const std::string& where, const char* name) {
  return optionalMember(object, name) == nullptr ? Bytes() : numberMember(object, where, name);
}

// padded gives a number left-filled with zeros to width bytes; false when it
// is longer.
bool padded(const Bytes& number, std::size_t width, Bytes& out) {
  if (number.size() > width) return false;
  out.assign(width - number.size(), 0);
  out.insert(out.end(), number.begin(), number.end());
  return true;
}

const HashEntry* findHash(const std::string& name) {
  for (const HashEntry& h : kHashes) {
    if (name == h.fileName) return &h;
  }
  return nullptr;
}

const CurveEntry* findCurve(const std::string& name) {
  for (const CurveEntry& c : kCurves) {
    if (name == c.fileName) return &c;
  }
  return nullptr;
}

void markNotApplicable(Group& group, const std::string& reason) {
  if (group.notApplicable.empty()) group.notApplicable = reason;
}

// readHash reads a hash field: a name the platform has none for makes the
// group not applicable.
void readHash(const json& object, const std::string& where, const char* name, Group& group, Hash& hash) {
  const std::string text = stringMember(object, where, name);
  const HashEntry* found = findHash(text);
  if (found == nullptr) {
    markNotApplicable(group, "the hash " + text + " is none of SHA-1, SHA-256, SHA-384 and SHA-512");
    return;
  }
  hash = found->hash;
}

// readMgf reads OAEP's and PSS's mask generation: MGF1 over the message hash
// is all the platform's padding records express.
void readMgf(const json& object, const std::string& where, Group& group) {
  const std::string mgf = stringMember(object, where, "mgf");
  const std::string text = stringMember(object, where, "mgfSha");
  if (mgf != "MGF1") {
    markNotApplicable(group, "the mask generation " + mgf + " is not MGF1");
    return;
  }
  const HashEntry* found = findHash(text);
  if (found == nullptr || found->hash != group.hash) {
    markNotApplicable(group, "the MGF1 hash " + text + " is not the message hash");
  }
}

std::string hashText(const json& object) {
  const json* sha = optionalMember(object, "sha");
  return sha != nullptr && sha->is_string() ? sha->get<std::string>() : std::string();
}

void readRsaPublic(const json& group, const std::string& where, Group& out) {
  const json& key = objectMember(group, where, "publicKey");
  const std::string keyWhere = at(where, "publicKey");
  out.rsa.n = numberMember(key, keyWhere, "modulus");
  out.rsa.e = numberMember(key, keyWhere, "publicExponent");
  if (out.rsa.n.empty() || out.rsa.e.empty()) fail(keyWhere, "a number is 0");
}

void readRsaPrivate(const json& group, const std::string& where, Group& out) {
  const json& key = objectMember(group, where, "privateKey");
  const std::string keyWhere = at(where, "privateKey");
  RsaKey& rsa = out.rsa;
  rsa.n = numberMember(key, keyWhere, "modulus");
  rsa.e = numberMember(key, keyWhere, "publicExponent");
  rsa.d = numberMember(key, keyWhere, "privateExponent");
  if (rsa.n.empty() || rsa.e.empty() || rsa.d.empty()) fail(keyWhere, "a number is 0");
  rsa.p = optionalNumber(key, keyWhere, "prime1");
  rsa.q = optionalNumber(key, keyWhere, "prime2");
  rsa.dp = optionalNumber(key, keyWhere, "exponent1");
  rsa.dq = optionalNumber(key, keyWhere, "exponent2");
  rsa.qinv = optionalNumber(key, keyWhere, "coefficient");
  if (rsa.p.empty() != rsa.q.empty()) fail(keyWhere, "one prime without the other");
  if (optionalMember(key, "otherPrimeInfos") != nullptr) markNotApplicable(out, "a key of more than two primes");
}

std::string rsaDescription(const Group& group, const json& object) {
  std::string text = "RSA " + std::to_string(group.rsa.n.empty() ? 0 : group.rsa.n.size() * 8);
  const std::string sha = hashText(object);
  if (!sha.empty()) text += ", " + sha;
  return text;
}

void readCurve(const std::string& name, Group& group) {
  const CurveEntry* found = findCurve(name);
  if (found == nullptr) {
    markNotApplicable(group, "the curve " + name + " is none of P-256, P-384 and P-521");
    return;
  }
  group.curve = found->curve;
}

void readGroup(Family family, const json& object, const std::string& where, Group& group) {
  switch (family) {
    case Family::EcdsaVerify: {
      const json& key = objectMember(object, where, "publicKey");
      const std::string keyWhere = at(where, "publicKey");
      const std::string curve = stringMember(key, keyWhere, "curve");
      readCurve(curve, group);
      readHash(object, where, "sha", group, group.hash);
      const Bytes x = numberMember(key, keyWhere, "wx"), y = numberMember(key, keyWhere, "wy");
      if (group.notApplicable.empty() &&
          (!padded(x, curveSize(group.curve), group.x) || !padded(y, curveSize(group.curve), group.y))) {
        fail(keyWhere, "a coordinate longer than the curve");
      }
      group.description = "ECDSA " + curve + ", " + hashText(object);
      break;
    }
    case Family::Ecdh: {
      const std::string curve = stringMember(object, where, "curve");
      readCurve(curve, group);
      const json* encoding = optionalMember(object, "encoding");
      if (encoding != nullptr && (!encoding->is_string() || encoding->get<std::string>() != "ecpoint")) {
        markNotApplicable(group, "the peer's encoding is not an ECPoint");
      }
      group.description = "ECDH " + curve;
      break;
    }
    case Family::RsaPkcs1Verify:
      readRsaPublic(object, where, group);
      readHash(object, where, "sha", group, group.hash);
      group.description = rsaDescription(group, object) + ", PKCS#1";
      break;
    case Family::RsaPssVerify:
      readRsaPublic(object, where, group);
      readHash(object, where, "sha", group, group.hash);
      readMgf(object, where, group);
      group.saltLength = static_cast<std::uint32_t>(unsignedMember(object, where, "sLen", kMaxNumberBytes));
      group.description = rsaDescription(group, object) + ", PSS, salt " + std::to_string(group.saltLength);
      break;
    case Family::RsaPkcs1Sign:
      readRsaPrivate(object, where, group);
      readHash(object, where, "sha", group, group.hash);
      group.description = rsaDescription(group, object) + ", PKCS#1";
      break;
    case Family::RsaOaepDecrypt:
      readRsaPrivate(object, where, group);
      readHash(object, where, "sha", group, group.hash);
      readMgf(object, where, group);
      group.description = rsaDescription(group, object) + ", OAEP";
      break;
    case Family::RsaPkcs1Decrypt:
      readRsaPrivate(object, where, group);
      group.description = rsaDescription(group, object) + ", PKCS#1";
      break;
  }
}

Expected readExpected(const json& object, const std::string& where) {
  const std::string result = stringMember(object, where, "result");
  if (result == "valid") return Expected::Valid;
  if (result == "invalid") return Expected::Invalid;
  if (result == "acceptable") return Expected::Acceptable;
  fail(at(where, "result"), "\"" + result + "\" is none of valid, invalid and acceptable");
}

// readEcdhPeer takes the peer's ECPoint: only an uncompressed point of the
// curve's size can go into the platform's public blob.
void readEcdhVector(const json& object, const std::string& where, const Group& group, Vector& vector) {
  const Bytes peer = dataMember(object, where, "public");
  const Bytes scalar = numberMember(object, where, "private");
  vector.shared = dataMember(object, where, "shared");
  if (!group.notApplicable.empty()) return;
  const std::size_t size = curveSize(group.curve);
  if (peer.size() != 1 + 2 * size || peer[0] != 0x04) {
    vector.notApplicable = "the peer is not an uncompressed point of the curve";
    return;
  }
  vector.peerX.assign(peer.begin() + 1, peer.begin() + 1 + static_cast<std::ptrdiff_t>(size));
  vector.peerY.assign(peer.begin() + 1 + static_cast<std::ptrdiff_t>(size), peer.end());
  if (!padded(scalar, size, vector.privateKey)) vector.notApplicable = "the private key is longer than the curve";
}

void readVector(Family family, const json& object, const std::string& where, const Group& group, Vector& vector) {
  if (!object.is_object()) fail(where, "not an object");
  vector.tcId = unsignedMember(object, where, "tcId", std::numeric_limits<std::uint64_t>::max());
  vector.expected = readExpected(object, where);
  if (const json* comment = optionalMember(object, "comment")) {
    if (!comment->is_string()) fail(at(where, "comment"), "not a string");
    vector.comment = comment->get<std::string>();
  }
  switch (family) {
    case Family::EcdsaVerify:
    case Family::RsaPkcs1Verify:
    case Family::RsaPssVerify:
    case Family::RsaPkcs1Sign:
      vector.message = dataMember(object, where, "msg");
      vector.signature = dataMember(object, where, "sig");
      break;
    case Family::RsaOaepDecrypt:
      vector.label = dataMember(object, where, "label");
      [[fallthrough]];
    case Family::RsaPkcs1Decrypt:
      vector.message = dataMember(object, where, "msg");
      vector.ciphertext = dataMember(object, where, "ct");
      break;
    case Family::Ecdh:
      readEcdhVector(object, where, group, vector);
      break;
  }
}

void readFile(const json& root, VectorFile& file) {
  if (!root.is_object()) fail("", "not a Wycheproof vector file (no object at the top)");
  const json* schema = optionalMember(root, "schema");
  if (schema == nullptr || optionalMember(root, "testGroups") == nullptr) {
    fail("", "not a Wycheproof vector file (no schema or no testGroups)");
  }
  if (!schema->is_string()) fail("schema", "not a string");
  std::string name = schema->get<std::string>();
  const std::string suffix = ".json";
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.resize(name.size() - suffix.size());
  }
  const SchemaFamily* found = nullptr;
  for (const SchemaFamily& s : kSchemas) {
    if (name == s.schema) found = &s;
  }
  if (found == nullptr) fail("", "the schema " + schema->get<std::string>() + " is not one that Varnok runs");
  file.family = found->family;

  const json& groups = arrayMember(root, "", "testGroups");
  file.groups.reserve(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::string where = at("", "testGroups", g);
    const json& object = groups[g];
    if (!object.is_object()) fail(where, "not an object");
    Group group;
    readGroup(file.family, object, where, group);
    const json& tests = arrayMember(object, where, "tests");
    group.vectors.resize(tests.size());
    for (std::size_t t = 0; t < tests.size(); ++t) {
      readVector(file.family, tests[t], at(where, "tests", t), group, group.vectors[t]);
    }
    file.groups.push_back(std::move(group));
  }
}

}  // namespace

const wchar_t* hashName(Hash hash) {
  for (const HashEntry& h : kHashes) {
    if (h.hash == hash) return h.platformName;
  }
  return L"";
}

std::size_t hashSize(Hash hash) {
  for (const HashEntry& h : kHashes) {
    if (h.hash == hash) return h.size;
  }
  return 0;
}

std::size_t curveSize(Curve curve) {
  for (const CurveEntry& c : kCurves) {
    if (c.curve == curve) return c.size;
  }
  return 0;
}

const char* expectedName(Expected expected) {
  switch (expected) {
    case Expected::Valid: return "valid";
    case Expected::Invalid: return "invalid";
    case Expected::Acceptable: return "acceptable";
  }
  return "";
}

std::size_t VectorFile::vectorCount() const {
  std::size_t count = 0;
  for (const Group& group : groups) count += group.vectors.size();
  return count;
}

bool readVectorFile(const std::string& text, VectorFile& file, std::string& error) {
  file = VectorFile();
  if (text.size() > kMaxFileBytes) {
    error = "more than " + std::to_string(kMaxFileBytes >> 20) + " MiB, larger than any vector file";
    return false;
  }
  if (nestingDepth(text) > kMaxNesting) {
    error = "nested deeper than " + std::to_string(kMaxNesting) + " levels, unlike any vector file";
    return false;
  }
  json root;
  try {
    root = json::parse(text);
  } catch (const json::exception& e) {
    error = std::string("not JSON (") + e.what() + ")";
    return false;
  }
  try {
    readFile(root, file);
  } catch (const Failure& failure) {
    file = VectorFile();
    error = failure.reason;
    return false;
  }
  return true;
}

}  // namespace vectors
