// The hold of a module's output: descriptors 1 and 2 stay on the sink
// across the calls of one bridge operation. What a module writes within it,
// before, during and after its calls, is each call's part or handed on after
// the last; the module message sink hears of them once the hold is over,
// when the descriptors are the program's again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "module_messages.h"
#include "module/module_output.h"
#include "module/modules.h"
#include "program_streams.h"

namespace {

using keystore::pkcs11::Module;
using keystore::pkcs11::OutputCapture;
using keystore::pkcs11::OutputHold;

struct Heard {
  std::string function;
  std::string text;
  bool streamsOurs;  // descriptors 1 and 2 were the program's when it was heard
};

std::vector<Heard>* gHeard = nullptr;

bool sameFile(int a, int b) {
  struct stat x {}, y {};
  return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

bool streamsOurs() { return sameFile(1, base::programStreamFd(1)) && sameFile(2, base::programStreamFd(2)); }

void hear(const keystore::ModuleMessage& message) {
  gHeard->push_back(Heard{message.function, std::string(message.text, message.size), streamsOurs()});
}

// As a module writes: straight to the descriptor.
void writeTo(int fd, const char* text) {
  const ssize_t written = write(fd, text, std::strlen(text));
  (void)written;
}

TEST(ModuleOutputTest, AHoldHandsOnWhatAModuleWritesBetweenDuringAndAfterItsCalls) {
  ASSERT_TRUE(streamsOurs());
  std::vector<Heard> heard;
  gHeard = &heard;
  const keystore::ModuleMessageSink previous = keystore::setModuleMessageSink(hear);
  Module module;
  module.name = "test-module";
  std::string first, second;
  bool firstTruncated = true, secondTruncated = true;
  bool onSinkWithin = false;
  std::size_t heardWithin = 0;
  {
    // Nothing in here may fail an assertion: its message would land in the
    // sink.
    const OutputHold hold(module);
    onSinkWithin = !streamsOurs();
    writeTo(2, "between calls\n");
    {
      OutputCapture call(module, "C_SignInit");
      writeTo(1, "during the first\n");
      call.finish(first, firstTruncated);
    }
    keystore::pkcs11::deliverModuleOutput(module, "C_SignInit", first, firstTruncated);
    {
      OutputCapture call(module, "C_Sign");
      writeTo(2, "during the second\n");
      call.finish(second, secondTruncated);
    }
    keystore::pkcs11::deliverModuleOutput(module, "C_Sign", second, secondTruncated);
    writeTo(1, "after the last\n");
    heardWithin = heard.size();
  }
  keystore::setModuleMessageSink(previous);
  EXPECT_TRUE(onSinkWithin);
  EXPECT_TRUE(streamsOurs());
  EXPECT_EQ(first, "between calls\nduring the first\n");
  EXPECT_FALSE(firstTruncated);
  EXPECT_EQ(second, "during the second\n");
  EXPECT_FALSE(secondTruncated);
  EXPECT_EQ(heardWithin, 0u);
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0].function, "C_SignInit");
  EXPECT_EQ(heard[0].text, first);
  EXPECT_EQ(heard[1].function, "C_Sign");
  EXPECT_EQ(heard[1].text, second);
  EXPECT_EQ(heard[2].function, "C_Sign");
  EXPECT_EQ(heard[2].text, "after the last\n");
  for (const Heard& h : heard) EXPECT_TRUE(h.streamsOurs) << h.function;

  // Alone, a call takes what was written during it, and the next call,
  // alone too, starts from nothing.
  std::string alone;
  bool truncated = true;
  {
    OutputCapture call(module, "C_Verify");
    writeTo(2, "alone\n");
    call.finish(alone, truncated);
  }
  EXPECT_EQ(alone, "alone\n");
  {
    OutputCapture call(module, "C_Verify");
    call.finish(alone, truncated);
  }
  EXPECT_EQ(alone, "");
  EXPECT_TRUE(streamsOurs());
}

// Output that begins with a zero byte is not seen by the call it came in
// (a call looks only at the first byte past what was taken), but it is not
// lost: the end of the hold hands it on, and what is written after it
// still reaches the calls that follow.
TEST(ModuleOutputTest, OutputThatBeginsWithAZeroByteIsHandedOnAtTheEnd) {
  std::vector<Heard> heard;
  gHeard = &heard;
  const keystore::ModuleMessageSink previous = keystore::setModuleMessageSink(hear);
  Module module;
  module.name = "test-module";
  const std::string zeroLed("\0binary", 7);
  std::string during;
  bool truncated = true;
  {
    const OutputHold hold(module);
    {
      OutputCapture call(module, "C_Decrypt");
      const ssize_t written = write(1, zeroLed.data(), zeroLed.size());
      (void)written;
      call.finish(during, truncated);
    }
  }
  std::string after;
  {
    OutputCapture call(module, "C_Verify");
    writeTo(2, "next\n");
    call.finish(after, truncated);
  }
  keystore::setModuleMessageSink(previous);
  EXPECT_EQ(during, "");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].function, "C_Decrypt");
  EXPECT_EQ(heard[0].text, zeroLed);
  EXPECT_EQ(after, "next\n");
  EXPECT_TRUE(streamsOurs());
}

}  // namespace
