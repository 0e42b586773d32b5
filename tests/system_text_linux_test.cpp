// The system texts on Linux: a table of our own, one text for each status
// that the program, the software key store or a token can return, each with the
// meaning the platform's message table gives its code.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "console.h"
#include "keystore.h"
#include "lines.h"
#include "report.h"
#include "system_text.h"

namespace {

// The texts as written for the Linux table; a changed wording is one row here.
const struct {
  std::uint32_t code;
  const wchar_t* text;
} kTexts[] = {
    {0x00000000u, L"The operation completed successfully."},
    {0x80090003u, L"The key is not valid."},
    {0x80090004u, L"The length is not valid."},
    {0x80090005u, L"The data is not valid."},
    {0x80090006u, L"The signature does not match."},
    {0x80090008u, L"The algorithm given is not valid."},
    {0x80090009u, L"A flag that is not valid was given."},
    {0x8009000Au, L"The type is not valid."},
    {0x8009000Bu, L"The key is not in a state in which it can be used."},
    {0x8009000Eu, L"There is not enough memory for the operation."},
    {0x8009000Fu, L"An object of that name already exists."},
    {0x80090010u, L"Access denied."},
    {0x80090011u, L"The object was not found."},
    {0x80090016u, L"No key of that name is stored."},
    {0x80090020u, L"The provider failed with an internal error."},
    {0x80090026u, L"The handle is not valid."},
    {0x80090027u, L"A parameter is not valid."},
    {0x80090028u, L"The buffer is too small for the result."},
    {0x80090029u, L"The operation is not supported."},
    {0x8009002Au, L"There are no more items."},
    {0x8009002Du, L"A consistency check inside the provider failed."},
    // The statuses a PKCS#11 token adds (keystore/pkcs11/backend/status.h).
    {0x8009001Du, L"The provider's library could not be loaded or initialized."},
    {0x80090023u, L"The token has no room for another key."},
    {0x80090030u, L"The device the provider needs is not ready."},
    {0x8010006Bu, L"The PIN presented is wrong."},
    {0x8010006Cu, L"The PIN may not be tried any more."},
    {0x8010006Eu, L"The user cancelled the operation."},
    {0x8010006Fu, L"No PIN was presented."},
};

TEST(LinuxSystemText, EveryStoreStatusHasItsText) {
  for (const auto& c : kTexts) {
    std::wstring text;
    EXPECT_TRUE(varnok::lookupSystemText(static_cast<std::int32_t>(c.code), text)) << std::hex << c.code;
    EXPECT_EQ(text, c.text) << std::hex << c.code;
  }
  std::wstring text;
  EXPECT_FALSE(varnok::lookupSystemText(0x12345678, text));
  EXPECT_FALSE(varnok::lookupSystemText(0x80090007, text));
}

// The program's own path: the status line takes its text from the table.
TEST(LinuxSystemText, StatusLinesShowTheTableText) {
  varnok::console::Capture capture;
  varnok::printStatus("NCryptEnumKeys()", NTE_NO_MORE_ITEMS, 1, true);
  varnok::printSystemMessage(NTE_BAD_KEYSET);
  EXPECT_EQ(capture.out(), testing_support::status("NCryptEnumKeys()", " 0x8009002a (There are no more items.)", 1) +
                               " No key of that name is stored.\n");
}

}  // namespace
