/*
 * Turns the state words on a worker's shared page into the names of the call under way, and those
 * names into the text that says why a run was cut short. callUnderWay scans the slots and decodes
 * the chosen one with callOf; endingLine then words the result through describe, seconds and
 * shownText. Nothing is kept between calls.
 */
#include "ending.h"

#include <cstdio>

#include "utf8.h"

namespace varnok::supervisor {

CallUnderWay callOf(const base::supervision::Page& page, std::uint64_t state) {
  namespace sv = base::supervision;
  CallUnderWay call;
  // The two flags are tested separately, since a module call can run inside a seam call; with
  // neither set, the call stays empty and any() is false.
  if ((state & sv::kInSeamCall) != 0) call.seamFunction = sv::nameText(page, sv::seamOf(state));
  if ((state & sv::kInModuleCall) != 0) {
    call.function = sv::nameText(page, sv::functionOf(state));
    call.module = sv::nameText(page, sv::moduleOf(state));
  }
  return call;
}

CallUnderWay callUnderWay(const base::supervision::Page& page) {
  namespace sv = base::supervision;
  const std::uint32_t count = page.slotCount.load(std::memory_order_acquire);
  CallUnderWay seam;
  // The second bound keeps the scan inside the slots array even when slotCount exceeds kSlots.
  for (std::uint32_t i = 0; i < count && i < sv::kSlots; ++i) {
    const std::uint64_t state = page.slots[i].state.load(std::memory_order_relaxed);
    if ((state & sv::kInModuleCall) != 0) return callOf(page, state);
    // Held only as a fallback: with a seam call in slot 0 and a module call in slot 2, slot 2 is
    // returned.
    if ((state & sv::kInSeamCall) != 0 && !seam.any()) seam = callOf(page, state);
  }
  return seam;
}

std::string describe(const CallUnderWay& call) {
  if (!call.function.empty()) {
    std::string text = call.function + " (module '" + shownText(call.module) + "'";
    if (!call.seamFunction.empty()) text += ", in " + call.seamFunction;
    return text + ")";
  }
  return call.seamFunction;
}

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  // Trailing zeros go first, then a bare point: 0.5 gives "0.500", then "0.5"; 600 gives
  // "600.000", "600.", then "600". The point stops the loop from eating the zeros of 600.
  std::string shown = text;
  while (!shown.empty() && shown.back() == '0') shown.pop_back();
  if (!shown.empty() && shown.back() == '.') shown.pop_back();
  return shown + " s";
}

std::string endingLine(Ending ending, const CallUnderWay& call, const std::string& died, double bound,
                       const std::string& stopName) {
  const std::string named = describe(call);
  const char kCutShort[] = "; the run was cut short.";
  switch (ending) {
    case Ending::Finished:
      return "";
    case Ending::Died:
      if (named.empty()) return "The provider ended the run between calls: " + died + kCutShort;
      return "The provider ended the run in " + named + ": " + died + kCutShort;
    case Ending::Hung:
      return "The provider call " + (named.empty() ? std::string("under way") : named) + " did not return within " +
             seconds(bound) + kCutShort;
    case Ending::Forked:
      return "The provider forked the process in " + (named.empty() ? std::string("a call") : named) +
             ", and the copy went on running Varnok" + kCutShort;
    case Ending::StopStuck:
      return "Interrupted by " + stopName + "; the run was cut short, and " +
             (named.empty() ? std::string("the call under way") : named) + " did not return within " + seconds(bound) +
             " of it.";
    // supervise words this ending itself.
    case Ending::AtOnce:
      return "";
    case Ending::AfterRun:
      return "The provider ended the run after its last item, in " +
             (named.empty() ? std::string("the exit handlers") : named) + ": " + died + ".";
  }
  return "";
}

std::string shownText(const std::string& bytes) {
  const std::wstring wide = base::fromUtf8(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::wstring shown;
  // Newline, tab, DEL and the C1 range all become ".", so the text cannot break the line.
  for (wchar_t c : wide) shown.push_back((c < 0x20 || (c >= 0x7F && c <= 0x9F)) ? L'.' : c);
  return base::toUtf8(shown);
}

}  // namespace varnok::supervisor
