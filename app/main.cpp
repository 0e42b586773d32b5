// The program's entry point: the platform's argument vector in, the run
// flow's exit status out.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app.h"
#include "pkcs11_uri.h"

#if defined(_WIN32)

int wmain(int argc, wchar_t** argv) { std::exit(varnok::runApplication(argc, argv)); }

#else

int main(int argc, char** argv) {
  std::vector<std::wstring> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    arguments.push_back(varnok::decodeArgument(argv[i]));
    // The process's own copy of a URI's PIN (which the process table shows)
    // goes once decoded; runApplication wipes the decoded one.
    base::pkcs11_uri::wipeSecrets(argv[i], std::strlen(argv[i]));
  }
  std::vector<wchar_t*> wideArgv;
  for (std::wstring& argument : arguments) wideArgv.push_back(argument.data());
  wideArgv.push_back(nullptr);
  std::exit(varnok::runApplication(argc, wideArgv.data()));
}

#endif
