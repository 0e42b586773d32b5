/*
 * Converts a StoredKey to and from the bytes of one key file, closed by a digest over all that
 * precedes it. The writer first sums the exact size against the limit, then appends the fields in
 * the same order and hashes them. The reader checks length, magic, version and digest before it
 * walks the body, and fills the caller's record only when every byte is accounted for. A change to
 * the layout therefore has to be made in the sum, the writing and the reading alike.
 */
#include "key_file.h"

#include <openssl/crypto.h>

#include <cstring>
#include <limits>

#include "byte_reader.h"
#include "digest.h"
#include "key_name.h"
#include "little_endian.h"

namespace keystore::soft {
namespace {

constexpr char kMagic[8] = {'V', 'A', 'R', 'N', 'O', 'K', 'K', 'F'};
// Eight bytes of magic, the version at offset 8 and the body length at offset 12.
constexpr std::size_t kHeaderSize = 16;

bool knownVersion(std::uint32_t version) { return version == kDerMaterial || version == kNumbersMaterial; }

void putString(base::SecretBytes& out, const std::wstring& s) {
  // Each unit takes four bytes whatever the width of wchar_t: "RSA" becomes 4 + 3 x 4 = 16 bytes,
  // as addString counts it.
  base::appendLe32(out, static_cast<std::uint32_t>(s.size()));
  for (wchar_t c : s) base::appendLe32(out, static_cast<std::uint32_t>(c));
}

template <typename Bytes>
void putBytes(base::SecretBytes& out, const Bytes& b) {
  base::appendLe32(out, static_cast<std::uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
}

// readString reads a non-empty string without zero units.
bool readString(base::ByteReader& in, std::wstring& out) {
  std::uint32_t count = 0;
  // Dividing what is left avoids an overflow in count x 4 and bounds the resize below: with 20
  // bytes left, a count of 6 is refused. It also means the reads in the loop cannot run short.
  if (!in.le32(count) || count == 0 || count > in.left() / 4) return false;
  out.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t unit = 0;
    in.le32(unit);
    // A larger unit would change its value in the cast to wchar_t.
    if (unit == 0 || unit > static_cast<std::uint32_t>(std::numeric_limits<wchar_t>::max())) return false;
    out[i] = static_cast<wchar_t>(unit);
  }
  return true;
}

// readBytes hands out the next length-prefixed bytes.
bool readBytes(base::ByteReader& in, const unsigned char*& data, std::size_t& size) {
  std::uint32_t length = 0;
  if (!in.le32(length) || !in.take(length, data)) return false;
  size = length;
  return true;
}

}  // namespace

SECURITY_STATUS serialiseKeyFile(const StoredKey& key, base::SecretBytes& out) {
  if (!storable(key.name) || !storable(key.algorithm) || !knownVersion(key.version)) return NTE_INVALID_PARAMETER;
  // Sizes are summed with a bound check at every step, so nothing wraps.
  std::size_t size = kHeaderSize + kDigestSize;
  bool tooBig = false;
  auto add = [&](std::size_t n) {
    // size never passes the limit, so the subtraction cannot wrap. Once tooBig is set it stays
    // set, and later calls add nothing.
    if (tooBig || n > kMaxKeyFileSize - size) {
      tooBig = true;
      return;
    }
    size += n;
  };
  auto addString = [&](const std::wstring& s) {
    add(4);
    if (s.size() > kMaxKeyFileSize / 4) tooBig = true;
    else add(s.size() * 4);
  };
  addString(key.name);
  addString(key.algorithm);
  add(4);
  for (const auto& [propertyName, value] : key.properties) {
    if (!storable(propertyName)) return NTE_INVALID_PARAMETER;
    addString(propertyName);
    add(4);
    add(value.size());
  }
  add(4);
  add(key.material.size());
  if (tooBig) return NTE_INVALID_PARAMETER;

  out.clear();
  out.reserve(size);
  out.insert(out.end(), kMagic, kMagic + sizeof(kMagic));
  base::appendLe32(out, key.version);
  // A key named "k" for "RSA", with no properties and 100 bytes of material, has a body of 8 + 16
  // + 4 + 104 = 132 bytes and a file of 180.
  base::appendLe32(out, static_cast<std::uint32_t>(size - kHeaderSize - kDigestSize));
  putString(out, key.name);
  putString(out, key.algorithm);
  base::appendLe32(out, static_cast<std::uint32_t>(key.properties.size()));
  for (const auto& [propertyName, value] : key.properties) {
    putString(out, propertyName);
    putBytes(out, value);
  }
  putBytes(out, key.material);
  unsigned char hash[kDigestSize];
  if (!sha256(out.data(), out.size(), hash)) return NTE_INTERNAL_ERROR;
  out.insert(out.end(), hash, hash + kDigestSize);
  return ERROR_SUCCESS;
}

SECURITY_STATUS parseKeyFile(const unsigned char* data, std::size_t size, bool full, StoredKey& key) {
  // The lower bound makes the fixed offsets below readable and keeps the body size from wrapping.
  if (size < kHeaderSize + kDigestSize || size > kMaxKeyFileSize) return NTE_BAD_DATA;
  if (std::memcmp(data, kMagic, sizeof(kMagic)) != 0) return NTE_BAD_DATA;
  const std::uint32_t version = base::loadLe32(data + 8);
  const std::uint32_t bodySize = base::loadLe32(data + 12);
  if (!knownVersion(version) || bodySize != size - kHeaderSize - kDigestSize) return NTE_BAD_DATA;
  unsigned char hash[kDigestSize];
  if (!sha256(data, size - kDigestSize, hash)) return NTE_INTERNAL_ERROR;
  if (CRYPTO_memcmp(hash, data + size - kDigestSize, kDigestSize) != 0) return NTE_BAD_DATA;

  base::ByteReader body(data + kHeaderSize, bodySize);
  std::wstring name;
  std::wstring algorithm;
  std::uint32_t count = 0;
  if (!readString(body, name) || !readString(body, algorithm) || !body.le32(count)) return NTE_BAD_DATA;
  // Property names come in strictly ascending order, as the writer's map
  // gives them: so a listing, which keeps none of them, still rejects a file
  // that names one property twice, as a full read does.
  std::map<std::wstring, std::vector<unsigned char>> properties;
  std::wstring previous;
  std::wstring propertyName;
  // The count is only a loop bound and reserves nothing, so an overlong one ends at the first read
  // that fails.
  for (std::uint32_t i = 0; i < count; ++i) {
    const unsigned char* value = nullptr;
    std::size_t valueSize = 0;
    if (!readString(body, propertyName) || !readBytes(body, value, valueSize)) return NTE_BAD_DATA;
    if (i > 0 && !(previous < propertyName)) return NTE_BAD_DATA;
    // Since names ascend, the end is the right place for each insertion.
    if (full) properties.emplace_hint(properties.end(), propertyName, std::vector<unsigned char>(value, value + valueSize));
    previous.swap(propertyName);
  }
  const unsigned char* material = nullptr;
  std::size_t materialSize = 0;
  if (!readBytes(body, material, materialSize) || !body.atEnd()) return NTE_BAD_DATA;

  key.name = std::move(name);
  key.algorithm = std::move(algorithm);
  key.version = version;
  // A listing also clears what the record held before, so old material cannot pass for this
  // file's.
  key.properties.clear();
  key.material.clear();
  if (full) {
    key.properties = std::move(properties);
    key.material.assign(material, material + materialSize);
  }
  return ERROR_SUCCESS;
}

}  // namespace keystore::soft
