// cut_short_support.h: runs of "-a" cut short at a chosen line, shared by
// the runs against the built-in store and against a token.
//
// The moments are lines of the "-a" run of a provider that does everything
// (the built-in store, SoftHSM2): the N-th line, counted from the banner's
// first. The program under test is stopping_varnok, which stops itself
// exactly there (stopping_varnok.cpp).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "child_support.h"

namespace cut_short {

// The items of "-a" in run order, each by the line that shows it began.
inline const char* const kItemMarks[] = {
    "LIST - Symmetric encryption algorithms:\n",
    "LIST - Cryptographic keys:\n",
    "TEST - Basic key operations:\n",
    "TEST - Key import/export:\n",
    "TEST - Encryption & decryption:\n",
    "TEST - Secret agreement:\n",
    "TEST - Digital signature:\n",
};
inline const char* const kItemIds[] = {"listAlgs", "listKey", "basicKey", "impExp", "encDec", "secret", "sign"};
constexpr int kItems = 7;

// Moment is a line of the run and what happens after it; item is the item
// in progress then (by index; -1 before the first, kItems after the last).
struct Moment {
  long line;
  const char* action;
  int item;
  const char* what;  // for the test's name
};

// The moments: before any item, in each item (in a test once its key
// exists, and between the two halves of a test that has two), and after the
// last item. Line numbers of the built-in store's "-a" run, which SoftHSM2's
// matches line for line.
inline const Moment kMoments[] = {
    {3, "", -1, "Banner"},
    {7, "", 0, "AlgorithmListing"},
    {29, "", 1, "KeyListing"},
    {34, "", 2, "BasicKeyMade"},
    {44, "", 3, "ImportedPublicKey"},
    {45, "", 3, "BetweenImportExportHalves"},
    {51, "", 4, "Encrypted"},
    {58, "", 5, "DhAgreed"},
    {60, "", 5, "BetweenAgreementHalves"},
    {61, "", 5, "EcdhAgreed"},
    {66, "", 6, "Signed"},
    {71, "", kItems, "AfterTheLastItem"},
};

// PrintTo names a moment in a test's messages.
void PrintTo(const Moment& moment, std::ostream* os);

// expectStartedItems checks that out shows the items up to the one in
// progress begun, and none after it, and that every test before it ended
// with its DONE line.
void expectStartedItems(const std::string& out, int item);

// reportedItems is what a report (report_summary.py) says of the items:
// "listAlgs", ... in run order, with " cut short" after the one that was,
// and a last entry "cut short: MESSAGE" when the run was.
std::vector<std::string> reportedItems(const std::string& reportPath);

// expectedReportedItems: the items up to the one in progress, that one cut
// short, and the run cut short with message.
std::vector<std::string> expectedReportedItems(int item, const std::string& message);

// stoppingEnvironment adds the moment's variables for stopping_varnok.
std::vector<std::string> stoppingEnvironment(std::vector<std::string> environment, long line, const char* action);

}  // namespace cut_short
