/*
 * Sends a run's supervisor what it needs over the supervision channel, and does the cleanup that a
 * fresh worker runs later. The record's changes, the options and the provider's name go out as the
 * run proceeds; runCleanupWork then takes that name, opens the provider again and deletes the test
 * keys. Without a channel the sending functions do nothing.
 */
#include "worker.h"

#include <optional>

#include "app.h"
#include "extra_options.h"
#include "keystore.h"
#include "module_notes.h"
#include "pin_prompt.h"
#include "record_mirror.h"
#include "report.h"
#include "report_files.h"
#include "run_options.h"
#include "run_record.h"
#include "secret_bytes.h"
#include "stop_signals.h"
#include "supervision.h"
#include "utf8.h"
#include "worker_channel.h"

namespace varnok {
namespace {

namespace sv = base::supervision;

void toSupervisor(const std::string& piece) { sv::sendRecord(sv::kJournal, piece); }

}  // namespace

void startWork() {
  if (sv::hasChannel()) setRecordJournal(toSupervisor);
}

void tellSupervisorOptions() {
  if (!sv::hasChannel()) return;
  sv::page().callTimeoutMilliseconds.store(extraOptions.callTimeoutMilliseconds);
  sv::page().extendedResults.store(runOptions.results ? 1 : 0);
  for (const std::wstring& report : extraOptions.reports) sv::sendRecord(sv::kReport, base::toUtf8(report));
}

void tellSupervisorProvider(const wchar_t* name) {
  if (!sv::hasChannel()) return;
  std::string utf8 = base::toUtf8(name);
  sv::sendRecord(sv::kProvider, utf8);
  // The name may hold a PIN, so this copy is wiped once sent.
  base::secureZero(utf8.data(), utf8.size());
}

int runCleanupWork(const std::string& provider) {
  // The flag comes from the shared page, where tellSupervisorOptions stored it during the run.
  runOptions.results = sv::page().extendedResults.load() != 0;
  installStopHandlers();
  installPinPrompt();
  installModuleNotes();
  startWork();
  std::wstring name = base::fromUtf8(provider);
  std::optional<RunRecord> record;
  if (sv::hasChannel()) record.emplace(name);
  keystore::NCRYPT_PROV_HANDLE handle = 0;
  const keystore::SECURITY_STATUS opened = keystore::NCryptOpenStorageProvider(&handle, name.c_str(), /*dwFlags=*/0);
  // Wiped before the result is checked, so that the failure return is covered too; the size is in
  // bytes, hence the factor.
  base::secureZero(name.data(), name.size() * sizeof(wchar_t));
  if (opened != 0) {
    const std::string line = "The cleanup could not open the provider:" + statusResultText(opened) + ".";
    printError(line.c_str(), 0);
    return 2;
  }
  startModuleNotesAfterLines();
  if (record) record->beginItem("cleanup", "CLEANUP - Leftover test keys", /*test=*/false);
  cleanUpTestKeys(handle, /*listOnly=*/false);
  if (record) record->endItem();
  stopModuleNotes();
  keystore::NCryptFreeObject(handle);
  return 0;
}

}  // namespace varnok
