// Linux has no system message table for the key storage codes. These texts
// give each code the meaning the platform's own message table gives it, in
// our own words ("Access denied." is the platform's text as it stands), so
// that a status shows what it means wherever it comes from: the program, the
// software key store, or a token.
#include <cstring>

#include "system_text.h"

namespace varnok {
namespace {

struct SystemText {
  std::uint32_t status;
  const char* text;
};

constexpr SystemText kTexts[] = {
    {0x00000000u, "The operation completed successfully."},
    {0x80090003u, "The key is not valid."},
    {0x80090004u, "The length is not valid."},
    {0x80090005u, "The data is not valid."},
    {0x80090006u, "The signature does not match."},
    {0x80090008u, "The algorithm given is not valid."},
    {0x80090009u, "A flag that is not valid was given."},
    {0x8009000Au, "The type is not valid."},
    {0x8009000Bu, "The key is not in a state in which it can be used."},
    {0x8009000Eu, "There is not enough memory for the operation."},
    {0x8009000Fu, "An object of that name already exists."},
    {0x80090010u, "Access denied."},
    {0x80090011u, "The object was not found."},
    {0x80090016u, "No key of that name is stored."},
    {0x80090020u, "The provider failed with an internal error."},
    {0x80090026u, "The handle is not valid."},
    {0x80090027u, "A parameter is not valid."},
    {0x80090028u, "The buffer is too small for the result."},
    {0x80090029u, "The operation is not supported."},
    {0x8009002Au, "There are no more items."},
    {0x8009002Du, "A consistency check inside the provider failed."},
    // What a PKCS#11 token adds: its module, its room, its device, its PIN.
    {0x8009001Du, "The provider's library could not be loaded or initialized."},
    {0x80090023u, "The token has no room for another key."},
    {0x80090030u, "The device the provider needs is not ready."},
    {0x8010006Bu, "The PIN presented is wrong."},
    {0x8010006Cu, "The PIN may not be tried any more."},
    {0x8010006Eu, "The user cancelled the operation."},
    {0x8010006Fu, "No PIN was presented."},
    {0x80100010u, "The token is not ready to accept commands: its user PIN was never set."},
};

}  // namespace

bool lookupSystemText(std::int32_t status, std::wstring& text) {
  for (const SystemText& entry : kTexts) {
    if (entry.status != static_cast<std::uint32_t>(status)) continue;
    const std::size_t length = std::strlen(entry.text);
    if (length + 1 > kSystemTextSize) return false;
    // Each byte becomes the character of the same value, as narrow text does
    // on the wide stream.
    text.assign(entry.text, entry.text + length);
    return true;
  }
  return false;
}

}  // namespace varnok
