// attributes.h: attribute templates the bridge hands a token, and the
// values it reads back.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "module/p11.h"
#include "secret_bytes.h"

namespace keystore::pkcs11 {

struct Value;

// Template builds an attribute template whose values it owns, all in one
// buffer.
class Template {
 public:
  Template& add(CK_ATTRIBUTE_TYPE type, const void* data, std::size_t size);
  Template& flag(CK_ATTRIBUTE_TYPE type, bool value);
  Template& number(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
  Template& bytes(CK_ATTRIBUTE_TYPE type, const base::SecretBytes& value);
  Template& text(CK_ATTRIBUTE_TYPE type, const std::string& value);
  // attributes gives the template as PKCS#11 takes it; valid until the next
  // change.
  std::vector<CK_ATTRIBUTE> attributes();
  // makesTokenObject: the template sets CKA_TOKEN true.
  bool makesTokenObject() const;
  // count and typeAt tell the attributes asked for; heldIn tells whether a
  // value read back holds what the attribute at asked: the same bytes, and
  // for a flag the same truth.
  std::size_t count() const { return entries_.size(); }
  CK_ATTRIBUTE_TYPE typeAt(std::size_t at) const { return entries_[at].type; }
  std::size_t sizeAt(std::size_t at) const { return entries_[at].size; }
  bool heldIn(std::size_t at, const Value& value) const;

 private:
  struct Entry {
    CK_ATTRIBUTE_TYPE type;
    std::size_t at;
    std::size_t size;
  };
  std::vector<Entry> entries_;
  base::SecretBytes values_;
};

// Wanted is an attribute to read and the room its value gets in the one
// call that reads it: by default the room of its type (roomOf), which holds
// any value of a key the seam knows.
struct Wanted {
  Wanted(CK_ATTRIBUTE_TYPE t);  // NOLINT: a type alone is the common case
  Wanted(CK_ATTRIBUTE_TYPE t, std::size_t r) : type(t), room(r) {}
  CK_ATTRIBUTE_TYPE type;
  std::size_t room;
};

// roomOf: a CK_ULONG for numbers, a CK_BBOOL for flags, 2048 bytes (a
// 16384-bit number) for the big numbers and values, 1024 for the rest.
std::size_t roomOf(CK_ATTRIBUTE_TYPE type);

// Value is an attribute's value as read: absent (readable false) when the
// object lacks it or will not reveal it.
struct Value {
  bool readable = false;
  base::SecretBytes bytes;
};

// numberIn, flagIn and textIn read a value as what its type holds: a
// number (fallback when absent or of another size), a flag (false when
// absent), a text (empty when absent).
CK_ULONG numberIn(const Value& value, CK_ULONG fallback);
bool flagIn(const Value& value);
std::string textIn(const Value& value);

}  // namespace keystore::pkcs11
