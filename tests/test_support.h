// test_support.h: what the unit tests share: a fixture that resets the fake
// seam and the run options and captures the console, and line builders.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "console.h"
#include "fake_keystore.h"
#include "lines.h"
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

// FakeSeamTest gives each test a fresh fake seam, cleared run options and a
// capture of the four console streams.
class FakeSeamTest : public ::testing::Test {
 protected:
  FakeSeamTest();
  ~FakeSeamTest() override;

  fake::FakeKeystore& ks() { return fake::store(); }
  const std::string& out() const { return capture_->out(); }
  const std::string& err() const { return capture_->err(); }
  // everythingReleased: every list given back, every handle released.
  void expectEverythingReleased() const;

  std::unique_ptr<varnok::console::Capture> capture_;
};

}  // namespace testing_support
