/*
 * Supports the unit tests with scripted input, fixed status texts and a fixture that resets shared
 * state. One table feeds both the program's lookup, as wide text, and the expected strings, as
 * UTF-8. The installed lookup, fake store and run options outlive a single test, so the fixture
 * sets them afresh.
 */
#include "test_support.h"

namespace testing_support {

FileInput::FileInput(const std::string& content) : file_(std::tmpfile()) {
  if (file_ == nullptr) throw std::runtime_error("no temporary file");
  std::fwrite(content.data(), 1, content.size(), file_);
  // Without this a reader would start at the end of what was just written.
  std::rewind(file_);
}

FileInput::~FileInput() { std::fclose(file_); }

namespace {

struct SystemText {
  std::uint32_t code;
  const wchar_t* text;
  const char* utf8;  // the same text as a capture shows it
};

// In the last row U+00E9 is one wide character but two bytes, C3 A9, in UTF-8.
const SystemText kSystemTexts[] = {
    {0x80090020u, L"Test text of NTE_FAIL.", "Test text of NTE_FAIL."},
    {0x8009000Bu, L"Test text of NTE_BAD_KEY_STATE.", "Test text of NTE_BAD_KEY_STATE."},
    {0x80090028u, L"Test text of NTE_BUFFER_TOO_SMALL.", "Test text of NTE_BUFFER_TOO_SMALL."},
    {0x80090005u, L"Test text of NTE_BAD_DATA.", "Test text of NTE_BAD_DATA."},
    {0x80090008u, L"Test text of NTE_BAD_ALGID.", "Test text of NTE_BAD_ALGID."},
    {0x80090026u, L"Test text of NTE_INVALID_HANDLE.", "Test text of NTE_INVALID_HANDLE."},
    {0x8009002Au, L"Test text of NTE_NO_MORE_ITEMS.", "Test text of NTE_NO_MORE_ITEMS."},
    {0x00000001u, L"Test text of 0x1.", "Test text of 0x1."},
    {0x80090016u, L"Test text of NTE_BAD_KEYSET, caf\u00e9.\r\n", "Test text of NTE_BAD_KEYSET, caf\xC3\xA9.\r\n"},
};

const SystemText* findSystemText(std::int32_t code) {
  for (const SystemText& entry : kSystemTexts) {
    // Statuses arrive signed: -2146893802 converts to 0x80090016 and matches its row.
    if (entry.code == static_cast<std::uint32_t>(code)) return &entry;
  }
  return nullptr;
}

bool testSystemText(varnok::Status status, std::wstring& text) {
  const SystemText* entry = findSystemText(status);
  if (entry == nullptr) return false;
  text = entry->text;
  return true;
}

}  // namespace

// The setter returns the lookup it displaces, so nested objects must end in reverse order.
TestSystemTexts::TestSystemTexts() : replaced_(varnok::setSystemTextLookup(testSystemText)) {}

TestSystemTexts::~TestSystemTexts() { varnok::setSystemTextLookup(replaced_); }

std::string systemText(std::int32_t code) {
  const SystemText* entry = findSystemText(code);
  return entry == nullptr ? std::string() : entry->utf8;
}

FakeSeamTest::FakeSeamTest() {
  fake::store().reset();
  varnok::runOptions = varnok::RunOptions();
  capture_ = std::make_unique<varnok::console::Capture>();
}

// Ends the capture while systemTexts_ is still installed, since members are destroyed after this
// body.
FakeSeamTest::~FakeSeamTest() { capture_.reset(); }

// The destructor does not check this; a test calls it after its last release.
void FakeSeamTest::expectEverythingReleased() const {
  EXPECT_EQ(fake::store().outstandingBuffers(), 0u);
  EXPECT_EQ(fake::store().badFrees(), 0);
  EXPECT_EQ(fake::store().liveHandles(), 0u);
  EXPECT_EQ(fake::store().badReleases(), 0);
}

}  // namespace testing_support
