// vectors_item.h: the conformance vectors as an item of the run
// ("--vectors"): every file through the seam against the open provider,
// and what the console shows of it.
//
// Under the header "TEST - Conformance vectors:" each file gets one line at
// indent 1 with its counts,
//   " NAME: A agreed, D disagreed, S not supported, N not applicable"
// followed by "; H with OAEP padded on the host around raw RSA" when H of
// them had their padding done on the host (the provider lacks it), and
// "; cut short" when a stop request ended it; then one
// error line per disagreement (on standard error, at indent 1),
//   " E: tcId 8, expected valid: NCryptDecrypt 0x80090020 (comment)"
// naming the call and its status, "accepted", or the call and ", wrong
// output", at most kShownDisagreements per file unless extended results are
// on, then " E: N more disagreements; -r shows them all.". A file that
// cannot be read gets one error line " E: NAME: reason." and the others
// still run. With extended results each group that is not applicable or not
// supported gets an information line saying why. The DONE line ends the
// item, unless a stop request cut it short.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "keystore.h"
#include "results.h"

namespace vectors {

constexpr std::size_t kShownDisagreements = 20;
// The most files that run at once, each on a thread of its own.
constexpr unsigned kMaxVectorThreads = 8;

using FileSink = std::function<void(const FileResult&)>;

// runVectorsItem runs the files against the provider, writing the item's
// lines, and hands each file's result to sink (when it is set) once the
// file is done. A stop request ends it after the current vector; what it
// imported is freed or deleted all the same.
void runVectorsItem(keystore::NCRYPT_PROV_HANDLE provider, const std::vector<std::wstring>& files,
                    const FileSink& sink);

// runVectorText runs one file's text under the name it is shown with, as
// runVectorsItem runs a file, and gives its result; for a text that cannot
// be read, a result with its error.
FileResult runVectorText(keystore::NCRYPT_PROV_HANDLE provider, const std::string& text, const std::string& name);

}  // namespace vectors
