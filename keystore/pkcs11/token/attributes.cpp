/*
 * Builds the attribute templates sent to a token and interprets the values that come back. The add
 * functions pack values into one buffer, attributes turns them into PKCS#11 pointers, and heldIn
 * compares what was asked with what a token reports. roomOf sets the default read size of a Wanted
 * and also tells heldIn which types are flags.
 */
#include "token/attributes.h"

#include <algorithm>
#include <cstring>

namespace keystore::pkcs11 {

Wanted::Wanted(CK_ATTRIBUTE_TYPE t) : type(t), room(roomOf(t)) {}

// The one-byte group doubles as the list of known flags: a flag type missing from it would get the
// default room and be compared byte for byte in heldIn.
std::size_t roomOf(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_CLASS:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_VALUE_LEN:
      return sizeof(CK_ULONG);
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_SENSITIVE:
    case CKA_EXTRACTABLE:
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
    case CKA_SIGN:
    case CKA_VERIFY:
    case CKA_DERIVE:
      return sizeof(CK_BBOOL);
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME:
    case CKA_BASE:
    case CKA_VALUE:
      return 2048;
    default:
      return 1024;
  }
}

Template& Template::add(CK_ATTRIBUTE_TYPE type, const void* data, std::size_t size) {
  if (values_.capacity() == 0) {
    values_.reserve(256);
    entries_.reserve(16);
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  entries_.push_back(Entry{type, values_.size(), size});
  values_.insert(values_.end(), bytes, bytes + size);
  return *this;
}

Template& Template::flag(CK_ATTRIBUTE_TYPE type, bool value) {
  const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
  return add(type, &b, sizeof b);
}

Template& Template::number(CK_ATTRIBUTE_TYPE type, CK_ULONG value) { return add(type, &value, sizeof value); }

Template& Template::bytes(CK_ATTRIBUTE_TYPE type, const base::SecretBytes& value) {
  return add(type, value.data(), value.size());
}

Template& Template::text(CK_ATTRIBUTE_TYPE type, const std::string& value) {
  return add(type, value.data(), value.size());
}

std::vector<CK_ATTRIBUTE> Template::attributes() {
  std::vector<CK_ATTRIBUTE> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) {
    out.push_back(CK_ATTRIBUTE{e.type, e.size == 0 ? nullptr : values_.data() + e.at, static_cast<CK_ULONG>(e.size)});
  }
  return out;
}

// The first well-sized CKA_TOKEN entry decides; without one the answer is false, as PKCS#11
// creates session objects by default.
bool Template::makesTokenObject() const {
  for (const Entry& e : entries_) {
    if (e.type == CKA_TOKEN && e.size == sizeof(CK_BBOOL)) return values_[e.at] != CK_FALSE;
  }
  return false;
}

// at must be below count(). An unreadable value never matches.
bool Template::heldIn(std::size_t at, const Value& value) const {
  const Entry& e = entries_[at];
  if (!value.readable) return false;
  if (roomOf(e.type) == sizeof(CK_BBOOL) && e.size == sizeof(CK_BBOOL)) {
    // Flags compare by truth, so a token answering 0xFF agrees with a requested CK_TRUE, which is
    // 1.
    return value.bytes.size() == sizeof(CK_BBOOL) && (value.bytes[0] != CK_FALSE) == (values_[e.at] != CK_FALSE);
  }
  return value.bytes.size() == e.size && std::equal(value.bytes.begin(), value.bytes.end(), values_.begin() + e.at);
}

// The size must match exactly: a 4-byte answer where CK_ULONG has 8 gives the fallback. memcpy
// avoids reading a number from a byte buffer that may not be aligned for it.
CK_ULONG numberIn(const Value& value, CK_ULONG fallback) {
  if (!value.readable || value.bytes.size() != sizeof(CK_ULONG)) return fallback;
  CK_ULONG n = 0;
  std::memcpy(&n, value.bytes.data(), sizeof n);
  return n;
}

bool flagIn(const Value& value) { return value.readable && value.bytes.size() == 1 && value.bytes[0] != 0; }

// The length comes from the value and not from a terminator, so zero bytes or padding stay in the
// text.
std::string textIn(const Value& value) {
  return value.readable ? std::string(value.bytes.begin(), value.bytes.end()) : std::string();
}

}  // namespace keystore::pkcs11
