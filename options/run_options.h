// run_options.h: the process-wide run options.
#pragma once

#include <cstddef>

namespace varnok {

constexpr std::size_t kProviderNameSize = 260;  // wide characters, terminator included

// RunOptions is written only by the front end (parseArguments, chooseProvider)
// and only read afterwards: the selection flags and the name by the run flow,
// `results` by the tests.
struct RunOptions {
  bool listKsp = false;
  bool listKey = false;
  bool listAlgs = false;
  bool general = false;
  bool basicKey = false;
  bool impExp = false;
  bool encDec = false;
  bool secret = false;
  bool sign = false;
  bool results = false;
  wchar_t providerName[kProviderNameSize] = {};
};

extern RunOptions runOptions;

}  // namespace varnok
