// test_support.h: what the unit tests share: a fixture that resets the fake
// seam and the run options and captures the console, and line builders.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "console.h"
#include "fake_keystore.h"
#include "lines.h"
#include "report.h"
#include "run_options.h"

namespace testing_support {

// FileInput is a temporary file holding a scripted answer for standard input.
class FileInput {
 public:
  explicit FileInput(const std::string& content);
  ~FileInput();
  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;
  std::FILE* get() const { return file_; }

 private:
  std::FILE* file_;
};

// TestSystemTexts puts the tests' own system texts in place of the system's
// for its lifetime, so that the lines the tests expect never come from the
// code under test and read the same on every platform. Codes with a text:
// NTE_FAIL, NTE_BAD_KEY_STATE, NTE_BUFFER_TOO_SMALL, NTE_BAD_DATA,
// NTE_BAD_ALGID, NTE_INVALID_HANDLE, NTE_NO_MORE_ITEMS, 0x1, and NTE_BAD_KEYSET,
// whose text holds a character above U+007F and ends with a line break as the
// platform's texts do. Every other code has none.
class TestSystemTexts {
 public:
  TestSystemTexts();
  ~TestSystemTexts();
  TestSystemTexts(const TestSystemTexts&) = delete;
  TestSystemTexts& operator=(const TestSystemTexts&) = delete;

 private:
  varnok::SystemTextLookup replaced_;
};

// systemText is the UTF-8 form of the text TestSystemTexts gives for code, as
// a capture shows it; "" for a code without one.
std::string systemText(std::int32_t code);

// FakeSeamTest gives each test a fresh fake seam, cleared run options, the
// tests' own system texts and a capture of the four console streams.
class FakeSeamTest : public ::testing::Test {
 protected:
  FakeSeamTest();
  ~FakeSeamTest() override;

  fake::FakeKeystore& ks() { return fake::store(); }
  const std::string& out() const { return capture_->out(); }
  const std::string& err() const { return capture_->err(); }
  // everythingReleased: every list given back, every handle released.
  void expectEverythingReleased() const;

  TestSystemTexts systemTexts_;
  std::unique_ptr<varnok::console::Capture> capture_;
};

}  // namespace testing_support
