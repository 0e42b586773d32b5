// The system texts on Windows come from the system's message table.
#include <string>

#include <gtest/gtest.h>

#include "system_text.h"

namespace {

// A message with an insert sequence is given back with the sequence as it
// stands: no argument list is read for it.
TEST(WindowsSystemText, InsertSequencesStayInTheText) {
  std::wstring text;
  ASSERT_TRUE(varnok::lookupSystemText(/*ERROR_BAD_EXE_FORMAT=*/193, text));
  EXPECT_NE(text.find(L"%1"), std::wstring::npos);
}

// The text comes back exactly as the table holds it, line break included.
TEST(WindowsSystemText, TextKeepsItsLineBreak) {
  std::wstring text;
  ASSERT_TRUE(varnok::lookupSystemText(/*ERROR_FILE_NOT_FOUND=*/2, text));
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), L"\r\n");
}

}  // namespace
