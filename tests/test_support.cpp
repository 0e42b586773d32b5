#include "test_support.h"

namespace testing_support {

FileInput::FileInput(const std::string& content) : file_(std::tmpfile()) {
  if (file_ == nullptr) throw std::runtime_error("no temporary file");
  std::fwrite(content.data(), 1, content.size(), file_);
  std::rewind(file_);
}

FileInput::~FileInput() { std::fclose(file_); }

FakeSeamTest::FakeSeamTest() {
  fake::store().reset();
  varnok::runOptions = varnok::RunOptions();
  capture_ = std::make_unique<varnok::console::Capture>();
}

FakeSeamTest::~FakeSeamTest() { capture_.reset(); }

void FakeSeamTest::expectEverythingReleased() const {
  EXPECT_EQ(fake::store().outstandingBuffers(), 0u);
  EXPECT_EQ(fake::store().badFrees(), 0);
  EXPECT_EQ(fake::store().liveHandles(), 0u);
  EXPECT_EQ(fake::store().badReleases(), 0);
}

}  // namespace testing_support
