#include "vector_file.h"

#include <algorithm>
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

std::string stringMember(const json& object, const std::string& where, const char* name) {
  const json& value = member(object, where, name);
  if (!value.is_string()) fail(at(where, name), "not a string");
  return value.get<std::string>();
}

// wholeNumber reads a whole number of 0 or more. A number that is not one
// is named as what it is: negative, a fraction or an exponent, or (a float's
// text, as the reader keeps numbers beyond 64 bits) larger than 2^64 - 1.
std::uint64_t wholeNumber(const json& value, const std::string& where, const char* tooLarge) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) fail(where, std::to_string(value.get<std::int64_t>()) + " is negative, not a whole number of 0 or more");
  if (!value.is_binary()) fail(where, "not a number");
  const auto& raw = value.get_binary();
  const std::string text(raw.begin(), raw.end());
  const bool negative = !text.empty() && text[0] == '-';
  const bool digits = text.size() > (negative ? 1u : 0u) &&
                      text.find_first_not_of("0123456789", negative ? 1 : 0) == std::string::npos;
  if (digits && negative) fail(where, text + " is negative, not a whole number of 0 or more");
  if (digits) fail(where, text + " is " + tooLarge);
  fail(where, text + " is not a whole number");
}

std::uint64_t unsignedMember(const json& object, const std::string& where, const char* name, std::uint64_t bound) {
  const std::string place = at(where, name);
  const std::uint64_t number = wholeNumber(member(object, where, name), place, "beyond any key size");
  if (number > bound) fail(place, std::to_string(number) + " is beyond any key size");
  return number;
}

// decodeHex decodes a hex string of at most bound bytes into out, which has
// room for text.size() / 2 (checkHexSize has checked it).
void decodeHex(const std::string& text, const std::string& where, unsigned char* out) {
  for (std::size_t i = 0; i < text.size() / 2; ++i) {
    const int high = base::hexDigitValue(text[2 * i]), low = base::hexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) fail(where, "not hex");
    out[i] = static_cast<unsigned char>(high << 4 | low);
  }
}

void checkHexSize(const std::string& text, const std::string& where, std::size_t bound) {
  if (text.size() % 2 != 0) fail(where, "hex of odd length");
  if (text.size() / 2 > bound) {
    fail(where, std::to_string(text.size() / 2) + " bytes, more than the " + std::to_string(bound) + " allowed");
  }
}

Bytes hexBytes(const std::string& text, const std::string& where, std::size_t bound) {
  checkHexSize(text, where, bound);
  Bytes bytes(text.size() / 2);
  decodeHex(text, where, bytes.data());
  return bytes;
}

// dataMember decodes a hex field into the file's arena.
ByteView dataMember(ByteArena& arena, const json& object, const std::string& where, const char* name) {
  const json& value = member(object, where, name);
  const std::string place = at(where, name);
  if (!value.is_string()) fail(place, "not a string");
  const std::string& text = value.get_ref<const std::string&>();
  checkHexSize(text, place, kMaxDataBytes);
  unsigned char* out = arena.allocate(text.size() / 2);
  decodeHex(text, place, out);
  return ByteView(out, text.size() / 2);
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

// checkEcdhVector marks an ECDH vector whose peer cannot go into the
// platform's public blob (only an uncompressed point of the curve's size
// can) or whose private key is longer than the curve as not applicable.
// It runs once the group's curve is known.
void checkEcdhVector(const Group& group, Vector& vector) {
  const std::size_t size = curveSize(group.curve);
  const ByteView peer = vector.peer();
  if (peer.size() != 1 + 2 * size || peer.data()[0] != 0x04) {
    vector.notApplicable = "the peer is not an uncompressed point of the curve";
  } else if (vector.privateKey().size() > size) {
    vector.notApplicable = "the private key is longer than the curve";
  }
}

void readVector(Family family, const json& object, const std::string& where, ByteArena& arena, Vector& vector) {
  vector.tcId = wholeNumber(member(object, where, "tcId"), at(where, "tcId"),
                            "more than 18446744073709551615, the largest tcId Varnok reads");
  vector.expected = readExpected(object, where);
  if (const json* comment = optionalMember(object, "comment")) {
    if (!comment->is_string()) fail(at(where, "comment"), "not a string");
    const std::string& text = comment->get_ref<const std::string&>();
    vector.comment = arena.add(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  switch (family) {
    case Family::EcdsaVerify:
    case Family::RsaPkcs1Verify:
    case Family::RsaPssVerify:
    case Family::RsaPkcs1Sign:
      vector.first = dataMember(arena, object, where, "msg");
      vector.second = dataMember(arena, object, where, "sig");
      break;
    case Family::RsaOaepDecrypt:
      vector.third = dataMember(arena, object, where, "label");
      [[fallthrough]];
    case Family::RsaPkcs1Decrypt:
      vector.first = dataMember(arena, object, where, "msg");
      vector.second = dataMember(arena, object, where, "ct");
      break;
    case Family::Ecdh: {
      vector.first = dataMember(arena, object, where, "public");
      const Bytes scalar = numberMember(object, where, "private");
      vector.second = arena.add(scalar.data(), scalar.size());
      vector.third = dataMember(arena, object, where, "shared");
      break;
    }
  }
}

// The fields a vector of any family may use: the reader keeps these of a
// test object and skips the others unread.
const char* const kTestFields[] = {"tcId", "result", "comment", "msg", "sig", "ct", "label", "public", "private",
                                   "shared"};
// The group's fields that are objects of numbers and names.
const char* const kKeyObjects[] = {"publicKey", "privateKey"};
// The group's other fields a family may use.
const char* const kGroupFields[] = {"sha", "mgf", "mgfSha", "sLen", "curve", "encoding"};

template <std::size_t N>
bool among(const std::string& name, const char* const (&names)[N]) {
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

// Reader reads a file from the JSON reader's events (nlohmann's SAX
// interface). It keeps the small objects a vector's or a group's fields
// make, one at a time, and turns each into its Vector or Group when it
// ends; everything else is skipped unread. The first fault found is kept
// and the rest of the text only checked as JSON, so that text that is not
// JSON is named as such whatever else is wrong with it.
class Reader {
 public:
  // family: the file's, when an earlier reading of the same text found its
  // schema after its testGroups.
  Reader(VectorFile& file, const Family* family) : file_(file) {
    if (family != nullptr) {
      family_ = *family;
      known_ = Known::Runs;
    }
  }

  // The outcome, once the text has been read: false with the reason, or
  // true with the file read (or counted, when its schema is not run; or
  // to be read again, with rereadAs set).
  bool finish(std::string& error);
  bool rereadNeeded() const { return reread_; }
  Family family() const { return family_; }

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool value) { return scalar(json(value)); }
  bool number_integer(std::int64_t value) { return scalar(json(value)); }
  bool number_unsigned(std::uint64_t value) { return scalar(json(value)); }
  // A number that is no 64-bit integer is kept as its text, as bytes (a
  // JSON text never gives bytes), so that it can be named as written.
  bool number_float(double, const std::string& text) {
    return scalar(json::binary(std::vector<std::uint8_t>(text.begin(), text.end())));
  }
  bool string(std::string& value) { return scalar(json(std::move(value))); }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return open(/*object=*/true); }
  bool start_array(std::size_t) { return open(/*object=*/false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    if (failed()) return true;
    key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    notJson_ = std::string("not JSON (") + e.what() + ")";
    return false;
  }

 private:
  // Place is what an open container is to the reader.
  enum class Place { Skip, Root, Groups, Group, Tests, Test, Capture };
  struct Frame {
    Place place;
    json* target = nullptr;  // Capture: where its value goes
    bool object = false;
  };
  // What the schema says, as far as the text has shown it.
  enum class Known { Nothing, Runs, NotRun };

  bool failed() const { return !fault_.empty(); }
  void fault(const Failure& failure) {
    if (fault_.empty()) fault_ = failure.reason;
  }

  std::string groupWhere() const { return at("", "testGroups", groupIndex_); }
  std::string testWhere() const { return at(groupWhere(), "tests", testIndex_); }

  // where a value of the current place goes: a field kept, or nowhere.
  json* slot();
  bool scalar(json value);
  bool open(bool object);
  bool close();
  void endGroup();
  void endTest();

  VectorFile& file_;
  Family family_ = Family::EcdsaVerify;
  Known known_ = Known::Nothing;
  std::string schema_;
  bool sawSchema_ = false, sawGroups_ = false;
  bool counting_ = false;  // testGroups read before the schema said they run
  bool reread_ = false;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::string key_;
  std::string fault_, notJson_;
  json groupFields_, testFields_;
  Group group_;
  bool groupHasTests_ = false;
  std::size_t groupIndex_ = 0, testIndex_ = 0;
  // Where each tcId is, for the search for one given twice.
  struct Place2 {
    std::uint64_t tcId;
    std::uint32_t group, test;
  };
  std::vector<Place2> places_;
};

json* Reader::slot() {
  if (frames_.empty()) return nullptr;
  Frame& top = frames_.back();
  switch (top.place) {
    case Place::Test:
      if (counting_ || !among(key_, kTestFields)) return nullptr;
      return &testFields_[key_];
    case Place::Group:
      if (counting_ || !(among(key_, kGroupFields) || among(key_, kKeyObjects))) return nullptr;
      return &groupFields_[key_];
    case Place::Capture:
      // A key object's members; inside them nothing is kept.
      return top.object && frames_.size() >= 2 && frames_[frames_.size() - 2].place == Place::Group
                 ? &(*top.target)[key_]
                 : nullptr;
    default:
      return nullptr;
  }
}

bool Reader::scalar(json value) {
  if (failed() || frames_.empty()) return true;
  try {
    Frame& top = frames_.back();
    if (top.place == Place::Root) {
      if (key_ == "schema") {
        sawSchema_ = true;
        if (!value.is_string()) fail("schema", "not a string");
        schema_ = value.get<std::string>();
        std::string name = schema_;
        const std::string suffix = ".json";
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
          name.resize(name.size() - suffix.size());
        }
        known_ = Known::NotRun;
        for (const SchemaFamily& s : kSchemas) {
          if (name == s.schema) {
            family_ = s.family;
            known_ = Known::Runs;
          }
        }
      } else if (key_ == "testGroups") {
        sawGroups_ = true;
        fail("testGroups", "not an array");
      }
      return true;
    }
    if (top.place == Place::Groups) fail(at("", "testGroups", groupIndex_++), "not an object");
    if (top.place == Place::Tests) {
      if (counting_) {
        ++file_.testCount;
        return true;
      }
      fail(testWhere(), "not an object");
    }
    if (top.place == Place::Group && key_ == "tests") {
      groupHasTests_ = true;
      if (!counting_) fail(at(groupWhere(), "tests"), "not an array");
      return true;
    }
    if (json* target = slot()) *target = std::move(value);
  } catch (const Failure& failure) {
    fault(failure);
  }
  return true;
}

bool Reader::open(bool object) {
  if (++depth_ > kMaxNesting) {
    fault_ = "nested deeper than " + std::to_string(kMaxNesting) + " levels, unlike any vector file";
    notJson_.clear();
    return false;
  }
  if (failed()) return true;
  try {
    if (frames_.empty()) {
      if (!object) fail("", "not a Wycheproof vector file (no object at the top)");
      frames_.push_back({Place::Root});
      return true;
    }
    const Place place = frames_.back().place;
    Place next = Place::Skip;
    json* target = nullptr;
    switch (place) {
      case Place::Root:
        if (key_ == "testGroups") {
          sawGroups_ = true;
          if (object) fail("testGroups", "not an array");
          // Groups met before a schema that runs are only counted; if the
          // schema comes later and runs, the text is read again.
          counting_ = known_ != Known::Runs;
          next = Place::Groups;
        } else if (key_ == "schema") {
          sawSchema_ = true;
          fail("schema", "not a string");
        }
        break;
      case Place::Groups:
        if (!object) fail(at("", "testGroups", groupIndex_), "not an object");
        next = Place::Group;
        groupFields_ = json::object();
        group_ = Group();
        groupHasTests_ = false;
        testIndex_ = 0;
        break;
      case Place::Group:
        if (key_ == "tests") {
          groupHasTests_ = true;
          if (object && !counting_) fail(at(groupWhere(), "tests"), "not an array");
          if (!object) next = Place::Tests;
          break;
        }
        if (json* slotted = slot()) {
          // A key object keeps its members; any other field is a name or a
          // number, and a container there is kept empty, to be named as
          // what it is.
          *slotted = object ? json::object() : json::array();
          if (object && among(key_, kKeyObjects)) {
            next = Place::Capture;
            target = slotted;
          }
        }
        break;
      case Place::Tests:
        if (counting_) {
          ++file_.testCount;
          break;
        }
        if (!object) fail(testWhere(), "not an object");
        next = Place::Test;
        testFields_ = json::object();
        break;
      case Place::Test:
      case Place::Capture:
        if (json* slotted = slot()) *slotted = object ? json::object() : json::array();
        break;
      case Place::Skip:
        break;
    }
    frames_.push_back({next, target, object});
  } catch (const Failure& failure) {
    fault(failure);
  }
  return true;
}

bool Reader::close() {
  --depth_;
  if (failed() || frames_.empty()) return true;
  const Place place = frames_.back().place;
  frames_.pop_back();
  try {
    if (place == Place::Test) endTest();
    if (place == Place::Group) endGroup();
  } catch (const Failure& failure) {
    fault(failure);
  }
  return true;
}

void Reader::endTest() {
  const std::string where = testWhere();
  Vector vector;
  readVector(family_, testFields_, where, file_.arena, vector);
  testFields_ = json();
  places_.push_back({vector.tcId, static_cast<std::uint32_t>(groupIndex_), static_cast<std::uint32_t>(testIndex_)});
  group_.vectors.push_back(vector);
  ++testIndex_;
}

void Reader::endGroup() {
  const std::string where = groupWhere();
  ++groupIndex_;
  if (counting_) return;
  if (!groupHasTests_) fail(where, "tests is missing");
  readGroup(family_, groupFields_, where, group_);
  groupFields_ = json();
  if (family_ == Family::Ecdh && group_.notApplicable.empty()) {
    for (Vector& vector : group_.vectors) checkEcdhVector(group_, vector);
  }
  group_.vectors.shrink_to_fit();
  file_.groups.push_back(std::move(group_));
  group_ = Group();
}

bool Reader::finish(std::string& error) {
  if (!notJson_.empty()) {
    error = notJson_;
    return false;
  }
  try {
    if (!fault_.empty()) fail("", fault_);
    if (!sawSchema_ || !sawGroups_) fail("", "not a Wycheproof vector file (no schema or no testGroups)");
    if (known_ == Known::NotRun) {
      file_.schemaNotRun = schema_;
      file_.groups.clear();
      return true;
    }
    if (counting_) {
      reread_ = true;
      return true;
    }
    file_.family = family_;
    // A tcId given twice would make two results of one name.
    std::sort(places_.begin(), places_.end(), [](const Place2& a, const Place2& b) {
      return a.tcId != b.tcId ? a.tcId < b.tcId : a.group != b.group ? a.group < b.group : a.test < b.test;
    });
    std::size_t twice = 0;
    const Place2* first = nullptr;
    for (std::size_t i = 1; i < places_.size(); ++i) {
      if (places_[i].tcId != places_[i - 1].tcId) continue;
      if (first == nullptr) first = &places_[i - 1];
      if (i + 1 == places_.size() || places_[i + 1].tcId != places_[i].tcId) ++twice;
    }
    if (first != nullptr) {
      const Place2& second = first[1];
      std::string text = "tcId " + std::to_string(first->tcId) + " is given more than once: " +
                         at(at("", "testGroups", first->group), "tests", first->test) + " and " +
                         at(at("", "testGroups", second.group), "tests", second.test);
      if (twice > 1) text += ", and " + std::to_string(twice - 1) + " more tcIds are given more than once";
      fail("", text);
    }
  } catch (const Failure& failure) {
    error = failure.reason;
    return false;
  }
  return true;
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

bool operator==(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

unsigned char* ByteArena::allocate(std::size_t size) {
  constexpr std::size_t kBlock = 256u << 10;
  total_ += size;
  if (size > kBlock / 4) {
    // A large field gets a block of its own, so that no block is mostly
    // left empty.
    blocks_.emplace_back(new unsigned char[size]);
    return blocks_.back().get();
  }
  if (size > left_) {
    blocks_.emplace_back(new unsigned char[kBlock]);
    next_ = blocks_.back().get();
    left_ = kBlock;
  }
  unsigned char* out = next_;
  next_ += size;
  left_ -= size;
  return out;
}

ByteView ByteArena::add(const unsigned char* data, std::size_t size) {
  if (size == 0) return ByteView();
  unsigned char* out = allocate(size);
  std::memcpy(out, data, size);
  return ByteView(out, size);
}

bool readVectorFile(const std::string& text, VectorFile& file, std::string& error) {
  file = VectorFile();
  if (text.size() > kMaxFileBytes) {
    error = "more than " + std::to_string(kMaxFileBytes >> 20) + " MiB, larger than any vector file";
    return false;
  }
  Reader reader(file, nullptr);
  json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true);
  bool read = reader.finish(error);
  if (read && reader.rereadNeeded()) {
    // The schema came after the groups, which were only counted: read them
    // again as the schema says.
    const Family family = reader.family();
    file = VectorFile();
    Reader again(file, &family);
    json::sax_parse(text, &again, json::input_format_t::json, /*strict=*/true);
    read = again.finish(error);
  }
  if (!read) file = VectorFile();
  return read;
}

}  // namespace vectors
