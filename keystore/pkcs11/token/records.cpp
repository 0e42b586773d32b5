/*
 * Packs a key's CKA_ID and properties into one byte string, unpacks it again, and builds object
 * labels. Both directions share one layout: tag, id, property count, then name and value pairs,
 * with a 32-bit little-endian length before each id, name and value. A change to one direction
 * needs the same change in the other.
 */
#include "token/records.h"

#include <cstring>

#include "byte_reader.h"
#include "hex.h"
#include "little_endian.h"
#include "utf8.h"

namespace keystore::pkcs11 {
namespace {

constexpr unsigned char kPropertiesTag[] = {'V', 'K', 'P', 1};

}  // namespace


std::string nameBytes(const std::wstring& name) { return base::toUtf8(name); }

base::SecretBytes encodeProperties(const base::SecretBytes& id, const common::PropertyMap& properties) {
  base::SecretBytes out(std::begin(kPropertiesTag), std::end(kPropertiesTag));
  // An id of 2 bytes with no properties gives 4 + 4 + 2 + 4 = 14 bytes.
  base::appendLe32(out, static_cast<std::uint32_t>(id.size()));
  out.insert(out.end(), id.begin(), id.end());
  base::appendLe32(out, static_cast<std::uint32_t>(properties.size()));
  for (const auto& [name, value] : properties) {
    const std::string utf8 = base::toUtf8(name);
    base::appendLe32(out, static_cast<std::uint32_t>(utf8.size()));
    out.insert(out.end(), utf8.begin(), utf8.end());
    base::appendLe32(out, static_cast<std::uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

// On false, id and properties may already hold part of the record.
bool decodeProperties(const base::SecretBytes& value, base::SecretBytes& id, common::PropertyMap& properties) {
  base::ByteReader reader(value.data(), value.size());
  const unsigned char* at = nullptr;
  std::uint32_t size = 0;
  if (!reader.take(sizeof kPropertiesTag, at) || std::memcmp(at, kPropertiesTag, sizeof kPropertiesTag) != 0) {
    return false;
  }
  if (!reader.le32(size) || !reader.take(size, at)) return false;
  id.assign(at, at + size);
  std::uint32_t count = 0;
  if (!reader.le32(count)) return false;
  properties.clear();
  // A count beyond the entries present fails at the first missing length.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!reader.le32(size) || !reader.take(size, at)) return false;
    const std::wstring name = base::fromUtf8(at, size);
    if (!reader.le32(size) || !reader.take(size, at)) return false;
    // A repeated name keeps its last value.
    properties[name] = std::vector<unsigned char>(at, at + size);
  }
  // Bytes left over refuse the record.
  return reader.atEnd();
}

std::string standInLabel(const base::SecretBytes& id) {
  std::string label = kStandInPrefix;
  base::appendHex(id.begin(), id.end(), /*upper=*/false, label);
  return label;
}

}  // namespace keystore::pkcs11
