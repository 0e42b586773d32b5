/*
 * Words a provider's unreadable enumeration answers as error lines through printMisbehaviour;
 * listReadable also returns the verdict, while the two report functions leave the stopping to
 * their caller.
 */
#include "answers.h"

#include <atomic>

#include "report_listener.h"

namespace varnok {
namespace {

// Atomic, so setMaxKeys may run while another thread reads the bound.
std::atomic<keystore::DWORD> keysBound{VARNOK_MAX_KEYS};

}  // namespace

keystore::DWORD maxKeys() { return keysBound.load(std::memory_order_relaxed); }

void setMaxKeys(keystore::DWORD keys) { keysBound.store(keys); }

bool listReadable(const char* what, const void* list, keystore::DWORD count, Indent indent) {
  std::string fault;
  // The bound is tested first: 5000 entries with a null list report the excess, while exactly 4096
  // with a list pass.
  if (count > kMaxListEntries) {
    fault = " claims " + std::to_string(count) + " entries, more than " + std::to_string(kMaxListEntries) +
            "; not read.";
  } else if (list == nullptr && count > 0) {
    fault = " claims " + std::to_string(count) + " entries but none was handed out.";
  } else {
    // A null list with count 0 also ends here, as an empty list.
    return true;
  }
  printMisbehaviour((what + fault).c_str(), indent);
  return false;
}

void reportUnendingKeys(keystore::DWORD keys, Indent indent) {
  const std::string text = "Key enumeration did not end after " + std::to_string(keys) + " keys; listing stopped.";
  printMisbehaviour(text.c_str(), indent);
}

void reportMissingKeyRecord(Indent indent) {
  printMisbehaviour("Key enumeration reported a key but handed out no record; listing stopped.", indent);
}

}  // namespace varnok
