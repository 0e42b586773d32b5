#include "vectors_item.h"

#include <chrono>
#include <ostream>

#include "console.h"
#include "leftovers.h"
#include "locate.h"
#include "progress.h"
#include "report.h"
#include "run_options.h"
#include "runner.h"
#include "stop_request.h"
#include "utf8.h"

namespace vectors {
namespace {

// clean makes text from a file fit for a line: control characters become
// '.', as in every name Varnok echoes.
std::string clean(const std::string& text) { return base::toUtf8(varnok::displayable(base::fromUtf8(text))); }

FileResult runText(Runner& runner, const std::string& text, const std::string& name) {
  VectorFile file;
  std::string error;
  if (!readVectorFile(text, file, error)) {
    FileResult failed;
    failed.file = name;
    failed.error = error;
    return failed;
  }
  return runner.runFile(file, name);
}

// answerText says what the provider answered to a vector that disagreed.
std::string answerText(const VectorResult& result) {
  if (result.call == nullptr) return "no call";
  if (result.expected == Expected::Invalid && result.status == 0) return "accepted";
  std::string text = result.call + varnok::statusResultText(result.status);
  if (result.wrongOutput) text += ", wrong output";
  return text;
}

void printFileLine(const FileResult& result) {
  std::wostream& out = varnok::console::wideOut();
  std::string counts = ": " + std::to_string(result.agreed) + " agreed, " + std::to_string(result.disagreed) +
                       " disagreed, " + std::to_string(result.notSupported) + " not supported, " +
                       std::to_string(result.notApplicable) + " not applicable";
  if (result.hostPadded != 0) {
    counts += "; " + std::to_string(result.hostPadded) + " with OAEP padded on the host around raw RSA";
  }
  if (result.cutShort) counts += "; cut short";
  out << L" " << varnok::displayable(base::fromUtf8(result.file)) << base::fromUtf8(counts);
  varnok::console::endLine(out);
}

void printFile(const FileResult& result, bool results) {
  if (!result.error.empty()) {
    varnok::printError((clean(result.file) + ": " + clean(result.error) + ".").c_str(), 1);
    return;
  }
  printFileLine(result);
  if (results) {
    for (const std::string& note : result.notes) varnok::printInfo(clean(note).c_str(), 1);
  }
  std::size_t shown = 0;
  for (const VectorResult& vector : result.results) {
    if (vector.outcome != Outcome::Disagreed) continue;
    if (!results && shown == kShownDisagreements) break;
    ++shown;
    std::string text = "tcId " + std::to_string(vector.tcId) + ", expected " + expectedName(vector.expected) + ": " +
                       answerText(vector);
    if (!vector.comment.empty()) text += " (" + clean(vector.comment) + ")";
    varnok::printError(text.c_str(), 1);
  }
  if (shown < result.disagreed) {
    const std::string more = std::to_string(result.disagreed - shown) + " more disagreements; -r shows them all.";
    varnok::printError(more.c_str(), 1);
  }
}

// warnOfLeftovers says what stays on the provider after its keys were
// released: a token that failed to destroy a stand-in when its key was freed
// (the TPM token, after it refused an operation on the key) still holds it,
// and only a later process can remove it.
void warnOfLeftovers(keystore::NCRYPT_PROV_HANDLE provider) {
  std::vector<std::wstring> leftovers;
  if (!keystore::readLeftovers(provider, leftovers)) return;
  const std::string text = std::to_string(leftovers.size()) +
                           (leftovers.size() == 1 ? " object stays" : " objects stay") +
                           " on the provider, which did not destroy them; a later run with --cleanup removes them.";
  varnok::printWarning(text.c_str(), 1);
  if (!varnok::runOptions.results) return;
  for (const std::wstring& leftover : leftovers) varnok::printInfo(("Leftover: " + clean(base::toUtf8(leftover))).c_str(), 1);
}

}  // namespace

FileResult runVectorText(keystore::NCRYPT_PROV_HANDLE provider, const std::string& text, const std::string& name) {
  Runner runner(provider);
  return runText(runner, text, name);
}

void runVectorsItem(keystore::NCRYPT_PROV_HANDLE provider, const std::vector<std::wstring>& files,
                    const FileSink& sink) {
  const bool results = varnok::runOptions.results;
  varnok::printLine("TEST - Conformance vectors:", 0);
  Runner runner(provider);
  // On a terminal, a live line names the file under way.
  varnok::progress::Line live("Conformance vectors");
  for (const std::wstring& path : files) {
    if (base::stopRequested()) break;
    const auto start = std::chrono::steady_clock::now();
    const std::string name = fileName(path);
    live.show(name, static_cast<std::size_t>(&path - files.data()) + 1, files.size());
    std::string text, error;
    FileResult result;
    if (readTextFile(path, kMaxFileBytes, text, error)) {
      result = runText(runner, text, name);
    } else {
      result.file = name;
      result.error = error;
    }
    text.clear();
    text.shrink_to_fit();
    result.nanoseconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    printFile(result, results);
    if (sink) sink(result);
  }
  warnOfLeftovers(provider);
  // An item that a stop cut short is not done.
  if (!base::stopRequested()) varnok::printLine("DONE\n", 0);
}

}  // namespace vectors
