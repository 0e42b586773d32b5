// app.h: the front end: command line, help, provider prompt and run flow.
#pragma once

#include <cstdio>
#include <functional>
#include <vector>

#include "keystore.h"
#include "run_record.h"

namespace varnok {

// runApplication is the entry point's whole run flow over a wide argument
// vector (element 0, the program's path, is skipped). It returns the process
// exit status: 1 when the command line cannot be used, else 0; and for a run
// cut short (base/stop_request.h) cutShortExitStatus, whatever else happened.
int runApplication(int argc, wchar_t** argv);

// runProgram is the whole program on Linux (the Windows build has none) over
// the kernel's argument vector: the stop handlers installed, each argument
// decoded (decodeArgument), and runApplication's exit status.
int runProgram(int argc, char** argv);

// parseArguments fills runOptions from the command line; when no name was
// given and "-listKSP" was not seen it offers the provider choice. It returns
// false when the process is to end with exit status 1, having printed why.
bool parseArguments(int argc, wchar_t** argv);

// versionAsked tells whether the command line asks for the version alone
// ("--version", in any case) before any "-h" or "--help": runApplication then
// prints "Varnok VERSION" on standard output, without the banner, and ends
// with exit status 0, as GNU-style tools do.
bool versionAsked(int argc, wchar_t** argv);

// printHelp writes the help text: five lines on wide standard output, the rest
// on narrow standard output.
void printHelp();

// chooseProvider lists the registered providers with numbers and reads one
// number from standard input; true when runOptions.providerName then holds the
// chosen provider's name.
bool chooseProvider();

// chooseProviderFrom is chooseProvider reading its answer from input.
bool chooseProviderFrom(std::FILE* input);

// cleanUpTestKeys deletes the keys "TEST_RSA" and "TEST_ECDH" that a killed
// run may have left in the provider, under the header "CLEANUP - Leftover
// test keys:", the conformance vectors' "VARNOK_VECTOR_KEY" and
// "VARNOK_VECTOR_PEER" (named only on a provider that refuses unnamed
// keys), and then every key whose name the load item or the contract item
// gives (kLoadKeyPrefix, contract::kContractKeyPrefix), found by listing
// the provider's keys. For each key that
// the provider holds it writes the status
// lines of opening and deleting it (at indent 1, with the system text when
// extended results are on) and releases its handle; a key that the provider
// does not hold (NTE_BAD_KEYSET, or NTE_NOT_FOUND, which some providers
// answer) gets no line. When it holds neither, the information line "No
// leftover test keys." stands alone. The DONE line ends it.
//
// With listOnly ("--cleanup=list") it deletes nothing: under the header
// "CLEANUP - Leftover test keys, listed and not deleted:" each test key the
// provider holds gets its opening's status line and, opened, the line
// " I: Would be deleted: NAME" (its handle released); each load key and
// each of the provider's other leftovers gets that line alone.
void cleanUpTestKeys(keystore::NCRYPT_PROV_HANDLE provider, bool listOnly);

// runLoadItem runs the load item ("--load") on the open provider under the
// header "LOAD - Operations under load:", with the duration and thread
// counts of extraOptions, ending with the DONE line, and hands its table to
// record. Where the build has no load item it is never called.
void runLoadItem(keystore::NCRYPT_PROV_HANDLE provider,
                 const std::function<void(std::vector<LoadRow>, std::vector<LoadSetupFailure>)>& record);

// readDecimal reads one decimal integer from input as the C runtime's "%d"
// does (white space skipped, an optional sign, digits up to the first other
// character, which is left unread). It returns false at the end of input or
// an input error before any digit. A value that does not fit an int is
// saturated, so it can never pass for a small number.
bool readDecimal(std::FILE* input, int& value);

}  // namespace varnok

#include <string>

namespace varnok {

// decodeArgument turns one command-line argument, as the Linux kernel hands
// it over (bytes, normally UTF-8), into wide text. Each byte that is not part
// of a well-formed UTF-8 sequence is kept as its stand-in (base/utf8.h), so
// any argument decodes, a file name that is no UTF-8 still names its file,
// and an ill-formed byte shows as U+FFFD where the argument is echoed.
std::wstring decodeArgument(const char* argument);

}  // namespace varnok
