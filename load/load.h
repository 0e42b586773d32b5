// load.h: the load item: a provider driven by many threads at once.
//
// For each operation the provider offers (RSA-2048 PKCS#1 sign and verify,
// OAEP encrypt and decrypt; ECDSA P-256, P-384 and P-521 sign and verify;
// ECDH P-256 and DH-2048 agreement), each thread first makes keys of its
// own, untimed: unnamed where the provider allows it, else named with
// kLoadKeyPrefix (so that "--cleanup" finds what a killed run left). Then,
// for each thread count, that many threads run the operation at once for the
// item's duration. Every result is checked on the host (host.h), and the
// table gives per operation and thread count the operations per second, the
// speed-up over one thread, the 50th, 95th and 99th percentile of the
// latency and the failures: calls that failed and results that were wrong.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "keystore.h"
#include "load_key_names.h"
#include "run_record.h"

namespace varnok {

struct LoadSettings {
  std::uint32_t milliseconds = 2000;  // per thread count
  // The thread count of each row, in order ("--threads" gives them
  // increasing, each once).
  std::vector<unsigned> threads{1, 2, 4, 8};
  // operations names those to run ("RSA-2048 PKCS#1 sign", ...); empty:
  // every one. Only the keys they need are made.
  std::vector<std::string> operations;
  // beforeRow, when set, is called on the calling thread before each row is
  // measured, with its thread count: a benchmark paces the rows with it.
  std::function<void(unsigned threads)> beforeRow;
};

struct LoadOutcome {
  std::vector<LoadRow> rows;
  std::vector<LoadSetupFailure> notRun;
  bool stopped = false;  // a stop was requested: rows after it were not measured
};

// runLoad runs the load item on an open provider and writes its lines: the
// status line of each key, import or export that failed (at indent 1, the
// first thread's for each operation), an information line for each
// algorithm the provider does not offer, the table, and an error line for
// each row with failures. A requested stop (base::stopRequested) ends the
// run at once: the table shows the rows measured before it, and what the
// run made is deleted in every case. With results set,
// status lines carry the system text.
LoadOutcome runLoad(keystore::NCRYPT_PROV_HANDLE provider, const LoadSettings& settings, bool results);

// printLoadTable writes the table of rows through printLine at indent 1.
void printLoadTable(const std::vector<LoadRow>& rows);

}  // namespace varnok
