// What a module writes under a supervisor: descriptors 1 and 2 are a pipe
// that each call into a module drains as it ends, so that what came during
// the call is the call's; what came while no call was under way is told as
// written between calls, where an operation or a call alone begins. Each
// call is published as the call under way while it lasts. Here a pipe of
// the test's own stands for the supervisor's: the module writes to its
// writing end, as a module writes to descriptor 1 or 2.
#include "module/module_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "module/module_identity.h"
#include "module_messages.h"
#include "supervision.h"
#include "worker_channel.h"

namespace {

using keystore::pkcs11::ModuleIdentity;
using keystore::pkcs11::OutputCapture;
using keystore::pkcs11::OutputHold;

struct Heard {
  std::string function;  // "" between calls
  std::string text;
  std::uint64_t dropped;
};

std::vector<Heard>* gHeard = nullptr;

void hear(const keystore::ModuleMessage& message) {
  gHeard->push_back(
      Heard{message.betweenCalls ? "" : message.function, std::string(message.text, message.size), message.dropped});
}

// A pipe in place of the supervisor's, for the length of a test.
class ModuleOutputTest : public ::testing::Test {
 protected:
  ModuleOutputTest() {
    EXPECT_EQ(pipe2(pipe_, O_CLOEXEC), 0);
    fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20);
    base::supervision::worker().moduleOutput = pipe_[0];
    gHeard = &heard_;
    previous_ = keystore::setModuleMessageSink(hear);
    module_.name = "test-module";
  }
  ~ModuleOutputTest() override {
    keystore::setModuleMessageSink(previous_);
    base::supervision::worker().moduleOutput = -1;
    close(pipe_[0]);
    close(pipe_[1]);
  }

  // As a module writes: straight to the descriptor.
  void write(const std::string& text) { ASSERT_EQ(::write(pipe_[1], text.data(), text.size()), ssize_t(text.size())); }

  // call makes one call that writes text, and hands its part on as the
  // bridge does.
  void call(const char* function, const std::string& text) {
    std::string part;
    bool truncated = false;
    std::uint64_t dropped = 0;
    {
      OutputCapture capture(module_, function);
      if (!text.empty()) write(text);
      capture.finish(part, truncated);
      dropped = capture.dropped();
    }
    if (!part.empty()) keystore::pkcs11::deliverModuleOutput(module_, function, part, truncated, dropped);
  }

  int pipe_[2] = {-1, -1};
  std::vector<Heard> heard_;
  keystore::ModuleMessageSink previous_ = nullptr;
  ModuleIdentity module_;
};

TEST_F(ModuleOutputTest, EachPartGoesWithTheCallItCameInOrAsBetweenCalls) {
  write("before the operation\n");
  {
    const OutputHold hold(module_);
    call("C_SignInit", "during the first\n");
    write("between two calls of the operation\n");
    call("C_Sign", "during the second\n");
  }
  write("between operations\n");
  call("C_Verify", "alone\n");
  call("C_Verify", "");
  ASSERT_EQ(heard_.size(), 5u);
  EXPECT_EQ(heard_[0].function, "");
  EXPECT_EQ(heard_[0].text, "before the operation\n");
  EXPECT_EQ(heard_[1].function, "C_SignInit");
  EXPECT_EQ(heard_[1].text, "during the first\n");
  EXPECT_EQ(heard_[2].function, "C_Sign");
  EXPECT_EQ(heard_[2].text, "between two calls of the operation\nduring the second\n");
  EXPECT_EQ(heard_[3].function, "");
  EXPECT_EQ(heard_[3].text, "between operations\n");
  EXPECT_EQ(heard_[4].function, "C_Verify");
  EXPECT_EQ(heard_[4].text, "alone\n");
}

// A part keeps at most kMaxModuleMessage bytes; the rest is drained all the
// same, and counted. A zero byte is text like any other.
TEST_F(ModuleOutputTest, APartBeyondItsRoomIsCutAndCounted) {
  const std::string many(keystore::kMaxModuleMessage + 1000, 'x');
  call("C_GenerateKeyPair", std::string("\0binary", 7) + many);
  call("C_Sign", "next\n");
  ASSERT_EQ(heard_.size(), 2u);
  EXPECT_EQ(heard_[0].text.size(), keystore::kMaxModuleMessage);
  EXPECT_EQ(heard_[0].text.substr(0, 7), std::string("\0binary", 7));
  EXPECT_EQ(heard_[0].dropped, 1007u);
  EXPECT_EQ(heard_[1].text, "next\n");
  EXPECT_EQ(heard_[1].dropped, 0u);
}

// While a call is under way its thread's slot on the page shows it: the
// call's function and module, inside the seam call under way; then the
// slot shows the seam call again.
TEST_F(ModuleOutputTest, TheCallUnderWayIsPublished) {
  namespace sv = base::supervision;
  const sv::SeamCall seam("NCryptSignHash");
  const sv::Page& page = sv::page();
  auto mine = []() -> std::uint64_t {
    const sv::Slot* slot = sv::detail::threadSlot().slot;
    return slot != nullptr ? slot->state.load() : 0;
  };
  std::uint64_t during = 0;
  {
    OutputCapture capture(module_, "C_Sign");
    during = mine();
  }
  const std::uint64_t after = mine();
  EXPECT_NE(during & sv::kInModuleCall, 0u);
  EXPECT_STREQ(sv::nameText(page, sv::functionOf(during)), "C_Sign");
  EXPECT_STREQ(sv::nameText(page, sv::moduleOf(during)), "test-module");
  EXPECT_STREQ(sv::nameText(page, sv::seamOf(during)), "NCryptSignHash");
  EXPECT_EQ(after & sv::kInModuleCall, 0u);
  EXPECT_NE(after & sv::kInSeamCall, 0u);
  EXPECT_NE(during >> sv::kSequenceShift, after >> sv::kSequenceShift);
  EXPECT_FALSE(sv::moduleCallUnderWay(keystore::pkcs11::publishedNameOf(module_)));
}

}  // namespace
