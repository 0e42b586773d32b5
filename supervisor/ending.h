// ending.h: what the supervisor says about a worker that did not finish its
// run, the same on every platform.
#pragma once

#include <cstdint>
#include <string>

#include "supervision.h"

namespace varnok::supervisor {

// How a worker's run ended, as the supervisor saw it.
enum class Ending {
  Finished,   // the run ended as the worker made it end
  Died,       // the worker ended without finishing (an exit, a crash, a signal)
  Hung,       // a provider call did not return within its bound
  Forked,     // a forked copy of the worker came back to Varnok's code
  StopStuck,  // after a stop, a call did not return within the grace
  AtOnce,     // a second stop signal ended the worker at once
  AfterRun,   // the run was over, but the worker then died or did not end
};

// The provider call under way in a worker, as its page showed it.
struct CallUnderWay {
  std::string seamFunction;  // "NCryptSignHash"; empty outside seam calls
  std::string function;      // "C_Sign"; empty outside calls into a module
  std::string module;        // the module's name
  bool any() const { return !seamFunction.empty() || !function.empty(); }
};

// callOf reads the call under way of a slot's state word.
CallUnderWay callOf(const base::supervision::Page& page, std::uint64_t state);

// callUnderWay picks the call under way on the page: a thread inside a call
// into a module first, else one inside a seam call.
CallUnderWay callUnderWay(const base::supervision::Page& page);

// describe names a call on a line: "C_Sign (module 'softhsm2', in
// NCryptSignHash)", "NCryptSignHash", or "" for none.
std::string describe(const CallUnderWay& call);

// endingLine is the one line (without its tag) that says why the run was
// cut short: died says how the worker ended ("exit status 0", "killed by
// SIGSEGV"), bound the bound a call did not return within, in seconds,
// stopName the signal of a stop ("SIGINT").
std::string endingLine(Ending ending, const CallUnderWay& call, const std::string& died, double bound,
                       const std::string& stopName);

// seconds shows a bound: "600 s", "0.5 s".
std::string seconds(double value);

// shownText makes bytes from outside showable on a line: control characters
// as ".", and bytes that are no UTF-8 as U+FFFD.
std::string shownText(const std::string& bytes);

}  // namespace varnok::supervisor
