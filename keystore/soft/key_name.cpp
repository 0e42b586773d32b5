/*
 * Turns a key's name into a file name that ignores letter case, and recognizes such file names
 * again. keyFileName folds each character by the chosen rule, lays the units out as bytes, hashes
 * them and writes the digest in hex with the suffix; looksLikeKeyFileName tests for that same
 * shape. The current rule looks characters up in a table of ranges, so changing a row would change
 * the file names of keys whose names use it.
 */
#include "key_name.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "digest.h"
#include "hex.h"
#include "little_endian.h"

namespace keystore::soft {
namespace {

constexpr char kKeySuffix[] = ".key";
constexpr std::size_t kHashHexSize = 64;

// FoldRow maps every stride-th character from first to last onto itself plus
// delta.
struct FoldRow {
  std::uint32_t first;
  std::uint32_t last;
  std::int32_t delta;
  std::uint32_t stride;
};

constexpr FoldRow kFoldRows[] = {
#include "fold_table.inc"
};

wchar_t foldChar(wchar_t c) {
  if (c >= L'A' && c <= L'Z') return static_cast<wchar_t>(c + (L'a' - L'A'));
  if (c < 0x80) return c;  // and no negative unit folds
  const auto u = static_cast<std::uint32_t>(c);
  // upper_bound gives the first row that starts above u, so the row before it is the one
  // candidate; this needs rows sorted by first that do not overlap. A row of 0x100 to 0x12E, delta
  // 1, stride 2 would turn 0x100 into 0x101 and leave 0x101 alone.
  const FoldRow* row = std::upper_bound(std::begin(kFoldRows), std::end(kFoldRows), u,
                                        [](std::uint32_t v, const FoldRow& r) { return v < r.first; });
  if (row == std::begin(kFoldRows)) return c;
  --row;
  if (u > row->last || (u - row->first) % row->stride != 0) return c;
  return static_cast<wchar_t>(static_cast<std::int64_t>(u) + row->delta);
}

wchar_t foldAscii(wchar_t c) {
  return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + (L'a' - L'A')) : c;
}

}  // namespace

std::wstring foldName(const std::wstring& name) {
  std::wstring folded(name);
  for (wchar_t& c : folded) c = foldChar(c);
  return folded;
}

bool keyFileName(const std::wstring& name, NameRule rule, std::string& fileName) {
  std::vector<unsigned char> units;
  units.reserve(name.size() * 4);
  for (wchar_t c : name) {
    base::appendLe32(units, static_cast<std::uint32_t>(rule == NameRule::Current ? foldChar(c) : foldAscii(c)));
  }
  unsigned char hash[kDigestSize];
  if (!sha256(units.data(), units.size(), hash)) return false;

  fileName.clear();
  fileName.reserve(kKeyFileNameSize);
  base::appendHex(hash, hash + sizeof hash, /*upper=*/false, fileName);
  fileName += kKeySuffix;
  return true;
}

bool looksLikeKeyFileName(const char* name) {
  // Checking the length first keeps the 64 reads and the suffix comparison inside the string.
  if (std::strlen(name) != kKeyFileNameSize) return false;
  for (std::size_t i = 0; i < kHashHexSize; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return std::strcmp(name + kHashHexSize, kKeySuffix) == 0;
}

bool storable(const std::wstring& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](wchar_t c) { return c > 0; });
}

}  // namespace keystore::soft
