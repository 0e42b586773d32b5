// The key listing at its bound on an enumeration, lowered at run time to 3
// keys instead of a million (setMaxKeys), so that a provider that never ends
// its enumeration is followed to the bound in microseconds.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksp_key_manage.h"
#include "answers.h"
#include "test_support.h"

namespace {

using fake::Reply;
using testing_support::FakeSeamTest;

// KeyBound lowers the bound for a test's lifetime.
struct KeyBound {
  explicit KeyBound(keystore::DWORD keys) : previous(varnok::maxKeys()) { varnok::setMaxKeys(keys); }
  ~KeyBound() { varnok::setMaxKeys(previous); }
  keystore::DWORD previous;
};

Reply key(const wchar_t* name) {
  Reply reply;
  reply.keyName = name;
  reply.keyAlgorithm = L"RSA";
  return reply;
}

Reply status(keystore::SECURITY_STATUS code) {
  Reply reply;
  reply.status = code;
  return reply;
}

// What follows the third key decides: the end, a failure, one more key
// (the enumeration does not end: the listing stops and gives that record
// back unlisted), or a success without a record. Once the script is used
// up the fake ends the enumeration, so a listing without a bound would list
// a fourth key rather than hang.
TEST_F(FakeSeamTest, KeyListingAtItsBound) {
  const KeyBound bound(3);
  struct Case {
    const char* what;
    std::vector<Reply> after;
    std::string err;
  };
  const std::string unending = " E: Key enumeration did not end after 3 keys; listing stopped.\n";
  const Case cases[] = {
      {"the end", {status(NTE_NO_MORE_ITEMS)}, ""},
      {"a failure", {status(NTE_FAIL)}, ""},
      {"one more key", {key(L"D")}, unending},
      {"keys without end", {key(L"D"), key(L"E"), key(L"F")}, unending},
      {"a success without a record", {[] {
          Reply reply;
          reply.nullList = true;
          return reply;
        }()},
       " E: Key enumeration reported a key but handed out no record; listing stopped.\n"},
  };
  for (const Case& c : cases) {
    ks().reset();
    for (const wchar_t* name : {L"A", L"B", L"C"}) ks().script("NCryptEnumKeys", key(name));
    for (const Reply& reply : c.after) ks().script("NCryptEnumKeys", reply);
    varnok::console::Capture one;
    EXPECT_TRUE(varnok::KSPKeyManage(0x5150).listKeys()) << c.what;
    EXPECT_EQ(one.out(), "LIST - Cryptographic keys:\n +A (RSA)\n +B (RSA)\n +C (RSA)\n") << c.what;
    EXPECT_EQ(one.err(), c.err) << c.what;
    EXPECT_EQ(ks().callCount("NCryptEnumKeys"), 4u) << c.what;
    expectEverythingReleased();
  }
}

}  // namespace
