// The system texts on Windows come from the system's message table.
#include <string>

#include <gtest/gtest.h>

#include "system_text.h"

namespace {

// A message with an insert sequence is given back with the sequence as it
// stands: no argument list is read for it.
TEST(WindowsSystemText, InsertSequencesStayInTheText) {
  char text[varnok::kSystemTextSize];
  ASSERT_TRUE(varnok::lookupSystemText(/*ERROR_BAD_EXE_FORMAT=*/193, text));
  EXPECT_NE(std::string(text).find("%1"), std::string::npos) << text;
}

// The text comes back exactly as the table holds it, line break included.
TEST(WindowsSystemText, TextKeepsItsLineBreak) {
  char text[varnok::kSystemTextSize];
  ASSERT_TRUE(varnok::lookupSystemText(/*ERROR_FILE_NOT_FOUND=*/2, text));
  const std::string shown(text);
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown.substr(shown.size() - 2), "\r\n");
}

}  // namespace
