#include "backend/uri.h"

#include <cstring>
#include <new>

#include "pkcs11_uri.h"
#include "utf8.h"

namespace keystore::pkcs11 {
namespace {

using base::pkcs11_uri::Attribute;
using base::pkcs11_uri::Name;

// WipedText is a copy of a URI that may hold its PIN: wiped when it goes.
// Its room is reserved at once, so that no reallocation leaves a copy.
struct WipedText {
  std::string text;
  ~WipedText() { base::secureZero(text.data(), text.size()); }
};

bool holdsNul(const unsigned char* data, std::size_t size) { return std::memchr(data, 0, size) != nullptr; }

}  // namespace

bool isUri(const std::wstring& name) { return base::pkcs11_uri::isUri(name); }

SECURITY_STATUS parseUri(const std::wstring& text, ProviderUri& out) {
  WipedText uri;
  uri.text.reserve(4 * text.size());
  base::appendUtf8(text, uri.text);

  // The PIN attributes are taken out by the reading p11-kit makes
  // (pkcs11_uri.h); the rest goes to p11-kit as it was written.
  std::string rest = "pkcs11:";
  bool inQuery = false;
  bool firstInPart = true;
  const std::vector<Attribute> parts = base::pkcs11_uri::attributesOf(uri.text);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Attribute& a = parts[i];
    if (a.empty) {
      // p11-kit skips an empty path attribute and a last empty query one,
      // and refuses any other.
      if (a.inQuery && i + 1 < parts.size()) return NTE_INVALID_PARAMETER;
      continue;
    }
    const Name kind = base::pkcs11_uri::kindOf(base::pkcs11_uri::nameOf(uri.text, a));
    // A name only a careless reader takes for a PIN attribute is no
    // attribute p11-kit knows; its PIN is used by no one.
    if (kind == Name::LikePinValue || kind == Name::LikePinSource) return NTE_INVALID_PARAMETER;
    if (kind == Name::PinValue) {
      if (out.hasPinValue || !a.hasValue) return NTE_INVALID_PARAMETER;
      out.hasPinValue = true;
      if (!base::pkcs11_uri::decodedValueOf(uri.text, a, out.pinValue)) return NTE_INVALID_PARAMETER;
      // An empty PIN, or one that p11-kit would cut at a NUL, is no PIN.
      if (out.pinValue.empty() || holdsNul(out.pinValue.data(), out.pinValue.size())) return NTE_INVALID_PARAMETER;
      continue;
    }
    if (kind == Name::PinSource) {
      if (!out.pinSource.empty() || !a.hasValue) return NTE_INVALID_PARAMETER;
      if (!base::pkcs11_uri::decodedValueOf(uri.text, a, out.pinSource)) return NTE_INVALID_PARAMETER;
      if (out.pinSource.empty() || out.pinSource.find('\0') != std::string::npos) return NTE_INVALID_PARAMETER;
      continue;
    }
    // p11-kit would cut any value at a NUL: "%00" is refused everywhere.
    std::string value;
    if (!base::pkcs11_uri::decodedValueOf(uri.text, a, value)) return NTE_INVALID_PARAMETER;
    if (value.find('\0') != std::string::npos) return NTE_INVALID_PARAMETER;
    if (a.inQuery && !inQuery) {
      rest += '?';
      inQuery = true;
      firstInPart = true;
    }
    if (!firstInPart) rest += inQuery ? '&' : ';';
    rest.append(uri.text, a.begin, a.end - a.begin);
    firstInPart = false;
  }

  out.uri.reset(p11_kit_uri_new());
  if (!out.uri) throw std::bad_alloc();
  const int parsed = p11_kit_uri_parse(rest.c_str(), P11_KIT_URI_FOR_ANY, out.uri.get());
  if (parsed != P11_KIT_URI_OK) return NTE_INVALID_PARAMETER;
  CK_ULONG attributes = 0;
  p11_kit_uri_get_attributes(out.uri.get(), &attributes);
  out.objectAttributes = attributes != 0 || p11_kit_uri_any_unrecognized(out.uri.get()) != 0;
  if (const char* name = p11_kit_uri_get_module_name(out.uri.get())) out.moduleName = name;
  if (const char* path = p11_kit_uri_get_module_path(out.uri.get())) out.modulePath = path;
  const CK_SLOT_ID slot = p11_kit_uri_get_slot_id(out.uri.get());
  out.hasSlotId = slot != static_cast<CK_SLOT_ID>(-1);
  out.slotId = slot;
  return ERROR_SUCCESS;
}

bool matches(const ProviderUri& uri, const Token& token) {
  if (uri.objectAttributes) return false;
  if (uri.hasSlotId && uri.slotId != token.slot) return false;
  if (p11_kit_uri_match_module_info(uri.uri.get(), &token.module->info) != 1) return false;
  CK_SLOT_INFO slotInfo{};
  if (slotInfoOf(token, slotInfo) != CKR_OK) return false;
  if (p11_kit_uri_match_slot_info(uri.uri.get(), &slotInfo) != 1) return false;
  return p11_kit_uri_match_token_info(uri.uri.get(), &token.info) == 1;
}

}  // namespace keystore::pkcs11
