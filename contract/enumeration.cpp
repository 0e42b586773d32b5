// Enumeration: NCryptEnumKeys and its state, what it lists, and that its
// buffers go back (a loop of enumerations keeps the heap flat).
#include <algorithm>
#include <set>

#include "ascii_case.h"
#include "calls.h"
#include "process.h"
#include "sections.h"

namespace contract {
namespace {

// The names a listing may open, at most: the item's own first.
constexpr std::size_t kMaxOpened = 64;
// The growth over the measured loop that counts as memory not given back:
// 16 bytes an enumeration.
constexpr std::size_t kBytesPerLoop = 16;

// Walk is one enumeration under way.
struct Walk {
  // Null starts a new enumeration. The provider then stores its own position here, and the same
  // pointer must come back on each later step.
  void* state = nullptr;
  bool ended = false;
  SECURITY_STATUS status = 0;
  std::set<std::wstring> names;
  // The set below sorts its names, so the name that came first has to be kept apart.
  std::wstring first;

  // Asks for one record and copies its name. Any nonzero status ends the walk, a real error as
  // much as NTE_NO_MORE_ITEMS, so a caller has to read status to tell a complete walk from a
  // broken one.
  void step(NCRYPT_PROV_HANDLE provider) {
    keystore::NCryptKeyName* record = nullptr;
    status = watched::NCryptEnumKeys(provider, nullptr, &record, &state, /*dwFlags=*/0);
    if (status == 0 && record != nullptr && record->pszName != nullptr) {
      if (names.empty() && first.empty()) first = record->pszName;
      names.insert(record->pszName);
    }
    // The name lives in the record's memory, so the record goes back only after the copy above.
    if (record != nullptr) watched::NCryptFreeBuffer(record);
    if (status != 0 || record == nullptr) ended = true;
  }
  // Clearing the pointer makes a second release harmless.
  void release() {
    if (state != nullptr) watched::NCryptFreeBuffer(state);
    state = nullptr;
  }
};

// Moves one walk past its first key, then starts a second from a null state. With keys K1, K2 and
// K3, the first walk reads K1 and K2 and the second must read K1; a provider with one shared
// position would hand it K3.
void restart(Context& context, const Listing& listing) {
  const std::string call = "NCryptEnumKeys(null state, another enumeration past its first key)";
  if (listing.names.empty()) {
    context.add("restart", call, "the first key again", Verdict::NotSupported, "no key listed");
    return;
  }
  Walk a, b;
  a.step(context.provider());
  // With a single key a second step would only reach the end, so it is left out.
  if (listing.names.size() > 1) a.step(context.provider());
  b.step(context.provider());
  // Two walks that both gave no name would compare equal, hence the test for an empty one.
  const bool same = !a.first.empty() && a.first == b.first;
  context.add("restart", call, "the first key again", same ? Verdict::Kept : Verdict::Failed,
              same ? "the first key" : "\"" + shown(b.first) + "\", not \"" + shown(a.first) + "\"");
  a.release();
  b.release();
}

// Steps two walks in turn, so that each provider state must keep its own place. Both must end
// properly and give the names that the single listing gave.
void interleaved(Context& context, const Listing& listing) {
  Walk a, b;
  const std::size_t bound = context.settings().maxListedKeys;
  // The bound is inclusive because the end takes a step of its own: three keys need four rounds,
  // three for the names and one for NTE_NO_MORE_ITEMS.
  for (std::size_t i = 0; i <= bound && !(a.ended && b.ended); ++i) {
    if (!a.ended) a.step(context.provider());
    if (!b.ended) b.step(context.provider());
  }
  // As sets, the listings are compared without regard to order or repeated names.
  const std::set<std::wstring> all(listing.names.begin(), listing.names.end());
  std::string got;
  // The first fault found is the one reported, and an empty text means that the rule was kept. The
  // names are compared last, since a walk that broke off would differ anyway.
  if (!a.ended || !b.ended) got = "did not end";
  else if (a.status != NTE_NO_MORE_ITEMS || b.status != NTE_NO_MORE_ITEMS) got = statusName(a.status != NTE_NO_MORE_ITEMS ? a.status : b.status);
  else if (a.names != all || b.names != all) got = std::to_string(a.names.size()) + " and " + std::to_string(b.names.size()) + " keys, not the " + std::to_string(all.size());
  context.add("interleaved", "NCryptEnumKeys(two states in turn)", "the same keys each",
              got.empty() ? Verdict::Kept : Verdict::Failed, got.empty() ? std::to_string(all.size()) + " keys each" : got);
  a.release();
  b.release();
}

// Opens listed keys by name and compares their algorithm with the listed one. The order holds
// indexes into the listing, the item's stored keys first: with 100 names, 4 of them the item's,
// those 4 and the first 60 others are opened.
void opensListed(Context& context, const Listing& listing) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < listing.names.size(); ++i) {
    const auto& stored = context.stored();
    if (std::find(stored.begin(), stored.end(), listing.names[i]) != stored.end()) order.push_back(i);
  }
  for (std::size_t i = 0; i < listing.names.size() && order.size() < kMaxOpened; ++i) {
    if (std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
  }
  // The first loop has no limit, so the cut is made here.
  if (order.size() > kMaxOpened) order.resize(kMaxOpened);
  std::string fault;
  for (std::size_t i : order) {
    NCRYPT_KEY_HANDLE key = 0;
    SECURITY_STATUS status = watched::NCryptOpenKey(context.provider(), &key, listing.names[i].c_str(),
                                                    /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
    std::wstring algorithm;
    // A key that opens but does not give its algorithm counts as a fault too, under the status of
    // the read.
    if (status == 0) status = readText(key, NCRYPT_ALGORITHM_PROPERTY, algorithm);
    freeKey(key);
    if (status != 0) {
      fault = shown(listing.names[i]) + ": " + statusName(status);
    } else if (!base::equalsIgnoringAsciiCase(algorithm.c_str(), listing.algorithms[i].c_str())) {
      fault = shown(listing.names[i]) + " is " + shown(algorithm) + ", listed " + shown(listing.algorithms[i]);
    }
    // The handle is already freed at this point, so leaving at the first fault keeps no key open.
    if (!fault.empty()) break;
  }
  context.add("listed opens", "NCryptOpenKey(each listed name, at most 64)", "a key of the listed algorithm",
              order.empty() ? Verdict::NotSupported : fault.empty() ? Verdict::Kept : Verdict::Failed,
              order.empty() ? "nothing listed" : fault.empty() ? std::to_string(order.size()) + " opened" : fault);
}

// Each round takes one step and then drops the state, so this also covers enumerations given up
// before their end.
void memory(Context& context) {
  const std::string call = "NCryptEnumKeys, NCryptFreeBuffer(record, state) x" + std::to_string(context.settings().memoryLoops);
  auto loop = [&context](unsigned times) {
    for (unsigned i = 0; i < times; ++i) {
      Walk walk;
      walk.step(context.provider());
      walk.release();
    }
  };
  // A first round settles what the provider keeps for good (caches).
  loop(context.settings().memoryLoops / 4 + 1);
  std::size_t before = 0, after = 0;
  if (!heapInUse(before)) {
    context.add("memory", call, "the heap as it was", Verdict::NotSupported, "this build cannot measure its heap");
    return;
  }
  loop(context.settings().memoryLoops);
  heapInUse(after);
  // A heap that shrank counts as no growth; the plain unsigned difference would wrap to a huge
  // number.
  const std::size_t grown = after > before ? after - before : 0;
  // The default 4096 loops allow 16 * 4096 = 65536 bytes, so growth of 65536 is still flat and
  // 65537 fails.
  const bool flat = grown <= kBytesPerLoop * context.settings().memoryLoops;
  context.add("memory", call, "the heap as it was", flat ? Verdict::Kept : Verdict::Failed,
              (after >= before ? "+" : "-") + std::to_string(after >= before ? after - before : before - after) + " bytes");
}

}  // namespace

// Takes one full listing and judges its end, its records and its names against what the item
// stored and deleted. The further walks use that listing as their reference.
void checkEnumeration(Context& context) {
  context.section("enumeration");
  const Listing listing = listKeys(context.provider(), context.settings().maxListedKeys);
  const std::string call = "NCryptEnumKeys(null state, then its state)";
  if (listing.names.empty() && listing.status == NTE_NOT_SUPPORTED) {
    // A legal answer, which a caller must not loop on.
    context.add("ends", call, "NTE_NO_MORE_ITEMS at the end", Verdict::NotSupported,
                "NTE_NOT_SUPPORTED at once, not asked again");
    return;
  }
  // Both are needed: the listing stopped within the bound, and it stopped with the proper status
  // rather than an error.
  const bool ended = listing.ended && listing.status == NTE_NO_MORE_ITEMS;
  context.add("ends", call, "NTE_NO_MORE_ITEMS at the end", ended ? Verdict::Kept : Verdict::Failed,
              !listing.ended ? "did not end after " + std::to_string(context.settings().maxListedKeys) + " keys"
              : ended        ? std::to_string(listing.names.size()) + " keys, then NTE_NO_MORE_ITEMS"
                             : std::to_string(listing.names.size()) + " keys, then " + statusName(listing.status));
  // Stops at the first faulty record. Within a record a flag fault replaces a key spec fault, and
  // a missing name or algorithm replaces either.
  std::string fault;
  for (std::size_t i = 0; i < listing.names.size() && fault.empty(); ++i) {
    if (listing.legacyKeySpecs[i] > AT_SIGNATURE) fault = "dwLegacyKeySpec " + hex32(listing.legacyKeySpecs[i]);
    // Clears the one flag a record may carry; any bit left over is a fault.
    if ((listing.flags[i] & ~NCRYPT_MACHINE_KEY_FLAG) != 0) fault = "dwFlags " + hex32(listing.flags[i]);
  }
  if (listing.nullField) fault = "a record without a name or algorithm";
  context.add("records", "NCryptEnumKeys(key records)", "a name, an algorithm, a legacy key spec 0 to 2",
              fault.empty() ? Verdict::Kept : Verdict::Failed, fault.empty() ? "each" : fault);
  context.expect("freed", "NCryptFreeBuffer(each key record, the state)", 0, listing.freeStatus);

  std::set<std::wstring> listed(listing.names.begin(), listing.names.end());
  // Each holds just the first offending name, enough for the result line.
  std::string missing, present;
  for (const std::wstring& name : context.stored()) {
    if (listed.count(name) == 0 && missing.empty()) missing = shown(name);
  }
  for (const std::wstring& name : context.deleted()) {
    if (listed.count(name) != 0 && present.empty()) present = shown(name);
  }
  context.add("listed", "NCryptEnumKeys(after the item stored and deleted keys)",
              "the " + std::to_string(context.stored().size()) + " stored listed, the " +
                  std::to_string(context.deleted().size()) + " deleted not",
              missing.empty() && present.empty() ? Verdict::Kept : Verdict::Failed,
              !missing.empty() ? "not listed: " + missing : !present.empty() ? "deleted, but listed: " + present : "so");
  // Without a complete listing from before the item's keys, older keys could not be told from
  // ephemeral ones, so the check is left out.
  if (context.listedBeforeKnown) {
    std::string extra;
    for (const std::wstring& name : listed) {
      const auto& stored = context.stored();
      // A listed name is accepted if it was there before or the item stored it.
      if (context.listedBefore.count(name) == 0 && std::find(stored.begin(), stored.end(), name) == stored.end() &&
          extra.empty()) {
        extra = name.empty() ? "a key without a name" : shown(name);
      }
    }
    context.add("ephemeral unlisted", "NCryptEnumKeys(with the item's ephemeral keys alive)", "none of them listed",
                extra.empty() ? Verdict::Kept : Verdict::Failed, extra.empty() ? "none" : "a key of no one's: " + extra);
  }
  // The checks below compare against the listing, so an incomplete one would fail them for the
  // wrong reason.
  if (!ended || context.stopping()) return;
  restart(context, listing);
  interleaved(context, listing);
  opensListed(context, listing);
  if (context.stopping()) return;
  memory(context);
}

}  // namespace contract
