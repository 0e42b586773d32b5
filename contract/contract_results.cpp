/*
 * Gives verdicts and section ids the text that the reports and the console show, and counts checks
 * by verdict. One table of ids and titles feeds both the heading lookup and the list of ids, so
 * its order is the run order.
 */
#include "contract_results.h"

#include <utility>

namespace contract {
namespace {

// runChecks shows these by position: the first while it makes keys, the last while it deletes
// them, the rest in step with its own array of checks.
const std::pair<const char*, const char*> kSections[] = {
    {"keys", "Keys the item makes"},
    {"buffers", "Buffers"},
    {"handles", "Handles and states"},
    {"flags", "Flags"},
    {"algorithms", "Algorithms"},
    {"policies", "Policies"},
    {"properties", "Properties"},
    {"enumeration", "Enumeration"},
    {"silence", "Silence"},
    {"cleanup", "Keys the item deletes"},
};

}  // namespace

const char* verdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Kept: return "kept";
    case Verdict::Failed: return "failed";
    case Verdict::Warned: return "warned";
    case Verdict::NotSupported: return "notSupported";
  }
  return "failed";
}

const char* verdictWord(Verdict verdict) {
  switch (verdict) {
    case Verdict::Kept: return "KEPT";
    case Verdict::Failed: return "FAILED";
    case Verdict::Warned: return "WARNED";
    case Verdict::NotSupported: return "NOT_SUPPORTED";
  }
  return "FAILED";
}

std::size_t ContractResult::count(Verdict verdict) const {
  std::size_t n = 0;
  for (const CheckResult& check : checks) n += check.verdict == verdict ? 1 : 0;
  return n;
}

const char* sectionTitle(const std::string& section) {
  for (const auto& [id, title] : kSections) {
    if (section == id) return title;
  }
  // The check for a hung call has an empty section and lands here.
  return "Other";
}

const std::vector<std::string>& sections() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> list;
    for (const auto& entry : kSections) list.emplace_back(entry.first);
    return list;
  }();
  return ids;
}

}  // namespace contract
