// A run of "-a" that a stop reaches at each of its calls, against a scripted
// provider that keeps track of the keys it holds: whatever call the stop
// comes in, the test in progress deletes every key it made, no key is made
// after the stop, everything handed out is given back, and the run ends
// with the exit status of a signal and its one line.
#include <csignal>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app.h"
#include "stop_request.h"
#include "test_support.h"

namespace {

using testing_support::Args;
using testing_support::FakeSeamTest;

// KeyHolder answers like a provider that does everything, and remembers the
// keys it holds: a created key once finalized, an imported one at once; a
// deletion takes it away. At call number stopAt the stop is requested (the
// call itself is answered as usual).
struct KeyHolder {
  int stopAt = 0;
  int calls = 0;
  int callsAfterStop = 0;
  int createdAfterStop = 0;
  std::uintptr_t nextHandle = 0x5000;
  std::map<std::uintptr_t, std::wstring> names;
  std::set<std::wstring> held;

  fake::Reply answer(const std::string& function) {
    const fake::Call& call = fake::store().calls().back();
    if (base::stopRequested()) {
      ++callsAfterStop;
      if (function == "NCryptCreatePersistedKey") ++createdAfterStop;
    }
    if (++calls == stopAt) base::requestStop(SIGINT);
    fake::Reply reply;
    if (function == "NCryptEnumKeys") {
      reply.status = NTE_NO_MORE_ITEMS;
    } else if (function == "NCryptCreatePersistedKey") {
      reply.handle = nextHandle++;
      names[*reply.handle] = call.text2.value_or(L"");
    } else if (function == "NCryptImportKey") {
      reply.handle = nextHandle++;
      names[*reply.handle] = L"imported " + std::to_wstring(*reply.handle);
      held.insert(names[*reply.handle]);
    } else if (function == "NCryptOpenKey") {
      if (held.count(*call.text) == 0) {
        reply.status = NTE_BAD_KEYSET;
      } else {
        reply.handle = nextHandle++;
        names[*reply.handle] = *call.text;
      }
    } else if (function == "NCryptFinalizeKey") {
      held.insert(names[call.handle]);
    } else if (function == "NCryptDeleteKey") {
      held.erase(names[call.handle]);
    }
    return reply;
  }
};

TEST_F(FakeSeamTest, AStopAtAnyCallDeletesWhatTheTestMadeAndStartsNothing) {
  // The stop is the process's; the tests after this one must not see it.
  struct ClearStop {
    ~ClearStop() { base::clearStopRequest(); }
  } clearStop;
  // The calls of a whole run, counted once without a stop.
  KeyHolder whole;
  ks().setResponder([&whole](const std::string& function) { return whole.answer(function); });
  Args all({L"-a", L"Microsoft Software Key Storage Provider"});
  ASSERT_EQ(varnok::runApplication(all.argc(), all.argv()), 0);
  ASSERT_TRUE(whole.held.empty());
  ASSERT_GT(whole.calls, 50);

  for (int stopAt = 1; stopAt <= whole.calls; ++stopAt) {
    SCOPED_TRACE("stop in call " + std::to_string(stopAt));
    capture_.reset();  // the old capture gives the streams back first
    capture_ = std::make_unique<varnok::console::Capture>();
    ks().reset();
    base::clearStopRequest();
    KeyHolder holder;
    holder.stopAt = stopAt;
    ks().setResponder([&holder](const std::string& function) { return holder.answer(function); });
    Args args({L"-a", L"Microsoft Software Key Storage Provider"});
    EXPECT_EQ(varnok::runApplication(args.argc(), args.argv()), 128 + SIGINT);
    ks().setResponder(nullptr);
    EXPECT_TRUE(holder.held.empty()) << out();
    EXPECT_EQ(holder.createdAfterStop, 0) << out();
    // Winding down is a few calls: the rest of one half of one test and
    // the release of the provider, never the rest of the run.
    EXPECT_LE(holder.callsAfterStop, 12) << out();
    expectEverythingReleased();
    EXPECT_EQ(out().find("I: Application is done."), std::string::npos);
    // One line, whose signal's name differs by platform (Ctrl-C on Windows).
    const std::string suffix = "; the run was cut short.\n";
    EXPECT_EQ(err().rfind("E: Interrupted by ", 0), 0u) << err();
    EXPECT_EQ(err().find('\n'), err().size() - 1) << err();
    ASSERT_GE(err().size(), suffix.size());
    EXPECT_EQ(err().substr(err().size() - suffix.size()), suffix);
  }
}

}  // namespace
