/*
 * Turns the text of a PKCS#11 URI into a ProviderUri and tests listed tokens against it. The text
 * passes through two readers: the PIN attributes of its query are decoded here, and p11-kit parses
 * what remains. The parsed handle stays in the ProviderUri because matching needs it again, so
 * parseUri must have succeeded before matches is called.
 */
#include "uri.h"

#include <cstring>

#include "utf8.h"

namespace keystore::pkcs11 {
namespace {

constexpr char kScheme[] = "pkcs11:";
constexpr std::size_t kSchemeSize = sizeof kScheme - 1;

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// percentDecode decodes %XX sequences into out: false for a broken one.
template <typename Bytes>
bool percentDecode(const unsigned char* text, std::size_t size, Bytes& out) {
  for (std::size_t i = 0; i < size; ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the input: "%4" has size 2, so 0 + 2 >= 2 fails it, while "%41"
    // passes and gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= size) return false;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<unsigned char>(high * 16 + low));
    i += 2;
  }
  return true;
}

bool startsWith(const unsigned char* text, std::size_t size, const char* prefix) {
  const std::size_t length = std::strlen(prefix);
  return size >= length && std::memcmp(text, prefix, length) == 0;
}

}  // namespace

bool isUri(const std::wstring& name) {
  if (name.size() < kSchemeSize) return false;
  for (std::size_t i = 0; i < kSchemeSize; ++i) {
    wchar_t c = name[i];
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    if (c != static_cast<wchar_t>(kScheme[i])) return false;
  }
  return true;
}

// Call it only for text that isUri accepts, since the first seven bytes are overwritten with the
// scheme unchecked, and with a fresh out, since PIN fields already set count as duplicates.
SECURITY_STATUS parseUri(const std::wstring& text, ProviderUri& out) {
  base::SecretBytes utf8;
  base::appendUtf8(text, utf8);
  // p11-kit reads the scheme in lower case only.
  for (std::size_t i = 0; i < kSchemeSize && i < utf8.size(); ++i) utf8[i] = static_cast<unsigned char>(kScheme[i]);

  // The query's PIN attributes are taken out; the rest goes to p11-kit.
  base::SecretBytes rest;
  std::size_t at = 0;
  while (at < utf8.size() && utf8[at] != '?') rest.push_back(utf8[at++]);
  // Stays true until an attribute is kept, so "?pin-value=1&module-name=m" leaves
  // "?module-name=m", with its '?' intact.
  bool firstQuery = true;
  while (at < utf8.size()) {
    const std::size_t begin = at + 1;  // after '?' or '&'
    std::size_t end = begin;
    while (end < utf8.size() && utf8[end] != '&') ++end;
    const unsigned char* attribute = utf8.data() + begin;
    const std::size_t size = end - begin;
    if (startsWith(attribute, size, "pin-value=")) {
      if (out.hasPinValue) return NTE_INVALID_PARAMETER;
      // A flag of its own lets an empty PIN count as given.
      out.hasPinValue = true;
      if (!percentDecode(attribute + 10, size - 10, out.pinValue)) return NTE_INVALID_PARAMETER;
    } else if (startsWith(attribute, size, "pin-source=")) {
      if (!out.pinSource.empty()) return NTE_INVALID_PARAMETER;
      if (!percentDecode(attribute + 11, size - 11, out.pinSource)) return NTE_INVALID_PARAMETER;
      // An empty source is refused; the duplicate test above relies on a source, once read, being
      // non-empty.
      if (out.pinSource.empty()) return NTE_INVALID_PARAMETER;
    } else {
      rest.push_back(firstQuery ? '?' : '&');
      rest.insert(rest.end(), attribute, attribute + size);
      firstQuery = false;
    }
    at = end;
  }
  // p11-kit takes a C string, so the bytes need a terminating NUL.
  rest.push_back(0);

  out.uri.reset(p11_kit_uri_new());
  if (!out.uri) throw std::bad_alloc();
  const int parsed =
      p11_kit_uri_parse(reinterpret_cast<const char*>(rest.data()), P11_KIT_URI_FOR_ANY, out.uri.get());
  if (parsed != P11_KIT_URI_OK) return NTE_INVALID_PARAMETER;
  CK_ULONG attributes = 0;
  p11_kit_uri_get_attributes(out.uri.get(), &attributes);
  out.objectAttributes = attributes != 0 || p11_kit_uri_any_unrecognized(out.uri.get()) != 0;
  if (const char* name = p11_kit_uri_get_module_name(out.uri.get())) out.moduleName = name;
  if (const char* path = p11_kit_uri_get_module_path(out.uri.get())) out.modulePath = path;
  const CK_SLOT_ID slot = p11_kit_uri_get_slot_id(out.uri.get());
  // p11-kit answers -1 when the URI has no slot-id.
  out.hasSlotId = slot != static_cast<CK_SLOT_ID>(-1);
  out.slotId = slot;
  return ERROR_SUCCESS;
}

bool matches(const ProviderUri& uri, const Token& token) {
  // Object attributes or unrecognized parts mean that the URI matches no token at all.
  if (uri.objectAttributes) return false;
  if (uri.hasSlotId && uri.slotId != token.slot) return false;
  if (p11_kit_uri_match_module_info(uri.uri.get(), &token.module->info) != 1) return false;
  CK_SLOT_INFO slotInfo{};
  // The slot is asked anew on each call, and one that cannot be read counts as no match.
  if (token.module->functions->C_GetSlotInfo(token.slot, &slotInfo) != CKR_OK) return false;
  if (p11_kit_uri_match_slot_info(uri.uri.get(), &slotInfo) != 1) return false;
  return p11_kit_uri_match_token_info(uri.uri.get(), &token.info) == 1;
}

}  // namespace keystore::pkcs11
