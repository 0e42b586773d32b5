// The program's entry point: the platform's argument vector in, the run
// flow's exit status out.
#include <cstdlib>

#include "app.h"
#include "stop_signals.h"

#if defined(_WIN32)

int wmain(int argc, wchar_t** argv) { std::exit(varnok::runProgram(argc, argv)); }

#else

int main(int argc, char** argv) { std::exit(varnok::runProgram(argc, argv)); }

#endif
