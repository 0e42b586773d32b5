#include "vectors_item.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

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

// answerText says what the provider answered to a vector, with the
// provider's own call that gave the answer where it has one.
std::string answerText(const VectorResult& result) {
  if (result.call == nullptr) return "no call";
  std::string text = result.expected == Expected::Invalid && result.status == 0
                         ? std::string("accepted")
                         : result.call + varnok::statusResultText(result.status);
  if (result.wrongOutput) text += ", wrong output";
  if (result.providerCall != nullptr) text += std::string(" (") + result.providerCall + ": " + result.providerReturn + ")";
  return text;
}

std::string vectorLine(const FileResult& file, const VectorResult& vector, const char* what) {
  std::string text = clean(file.file) + ": tcId " + std::to_string(vector.tcId) + ", expected " +
                     expectedName(vector.expected) + ": " + what + answerText(vector);
  if (!vector.comment.empty()) text += " (" + clean(vector.comment) + ")";
  return text;
}

void printFileLine(const FileResult& result) {
  std::wostream& out = varnok::console::wideOut();
  std::string counts = ": " + std::to_string(result.agreed) + " agreed, " + std::to_string(result.disagreed) +
                       " disagreed, " + std::to_string(result.notSupported) + " not supported, " +
                       std::to_string(result.notApplicable) + " not applicable";
  if (result.noVerdict != 0) counts += "; " + std::to_string(result.noVerdict) + " without a verdict";
  if (result.decidedOnHost != 0) {
    counts += "; " + std::to_string(result.decidedOnHost) + " decided before the provider was asked";
  }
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
  if (!result.schemaNotRun.empty()) {
    // Not a failure: a file of another kind than Varnok runs.
    if (results) {
      varnok::printInfo((clean(result.file) + ": not applicable: the schema " + clean(result.schemaNotRun) +
                         " is not one that Varnok runs (" + std::to_string(result.notApplicable) +
                         (result.notApplicable == 1 ? " vector)" : " vectors)"))
                            .c_str(),
                        1);
    }
    return;
  }
  printFileLine(result);
  if (results) {
    for (const std::string& note : result.notes) varnok::printInfo(clean(note).c_str(), 1);
    for (const VectorResult& vector : result.results) {
      if (vector.outcome == Outcome::DecidedOnHost) {
        varnok::printInfo(vectorLine(result, vector, "decided before the provider was asked: ").c_str(), 1);
      }
    }
  }
  std::size_t shown = 0, hiddenNoVerdict = 0;
  for (const VectorResult& vector : result.results) {
    if (vector.outcome != Outcome::Disagreed && vector.outcome != Outcome::NoVerdict) continue;
    const bool noVerdict = vector.outcome == Outcome::NoVerdict;
    if (!results && shown == kShownDisagreements) {
      if (noVerdict) ++hiddenNoVerdict;
      continue;
    }
    ++shown;
    varnok::printError(vectorLine(result, vector, noVerdict ? "no verdict: " : "").c_str(), 1);
  }
  const std::size_t failing = result.disagreed + result.noVerdict;
  if (shown < failing) {
    const std::string more = std::to_string(failing - shown) +
                             (hiddenNoVerdict != 0 ? " more disagreements and vectors without a verdict"
                                                   : " more disagreements") +
                             "; -r shows them all.";
    varnok::printError(more.c_str(), 1);
  }
}

// leftoversOf reads what stays on the provider after its keys were
// released (a token that failed to destroy a stand-in when its key was
// freed still holds it); empty when it keeps no such list.
std::vector<std::wstring> leftoversOf(keystore::NCRYPT_PROV_HANDLE provider) {
  std::vector<std::wstring> leftovers;
  keystore::readLeftovers(provider, leftovers);
  std::sort(leftovers.begin(), leftovers.end());
  return leftovers;
}

// warnOfLeftovers says what this run made and left on the provider: the
// leftovers now that were not there before it (an earlier process's stay
// theirs), which only a later process can remove.
void warnOfLeftovers(keystore::NCRYPT_PROV_HANDLE provider, const std::vector<std::wstring>& before) {
  const std::vector<std::wstring> now = leftoversOf(provider);
  std::vector<std::wstring> made;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(made));
  if (made.empty()) return;
  const std::string text = std::to_string(made.size()) +
                           (made.size() == 1 ? " object stays on the provider, which did not destroy it"
                                             : " objects stay on the provider, which did not destroy them") +
                           "; a later run with --cleanup removes " + (made.size() == 1 ? "it." : "them.");
  varnok::printWarning(text.c_str(), 1);
  if (!varnok::runOptions.results) return;
  for (const std::wstring& leftover : made) varnok::printInfo(("Leftover: " + clean(base::toUtf8(leftover))).c_str(), 1);
}

// runPath reads and runs one file.
FileResult runPath(Runner& runner, const std::wstring& path) {
  const auto start = std::chrono::steady_clock::now();
  const std::string name = fileName(path);
  FileResult result;
  {
    std::string text, error;
    if (readTextFile(path, kMaxFileBytes, text, error)) {
      VectorFile file;
      if (!readVectorFile(text, file, error)) {
        result.file = name;
        result.error = error;
      } else {
        // The text is let go of before the run: only what the file's
        // vectors need stays.
        std::string().swap(text);
        result = runner.runFile(file, name);
      }
    } else {
      result.file = name;
      result.error = error;
    }
  }
  result.nanoseconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  return result;
}

// workerCount is how many threads run files at once: files are
// independent, and the seam serves many threads (a token keeps a session
// per thread). A provider that says it is software gets several; any other
// (hardware, which does one thing at a time, or one that does not say) one
// file at a time: the TPM token, asked on several threads, has answered
// valid signatures as invalid and failed to destroy keys, now and then.
unsigned workerCount(keystore::NCRYPT_PROV_HANDLE provider, std::size_t files) {
  keystore::DWORD type = 0, size = 0;
  const bool software = keystore::NCryptGetProperty(provider, NCRYPT_IMPL_TYPE_PROPERTY,
                                                    reinterpret_cast<keystore::PBYTE>(&type), sizeof type, &size,
                                                    /*dwFlags=*/0) == 0 &&
                        size == sizeof type && (type & NCRYPT_IMPL_SOFTWARE_FLAG) != 0 &&
                        (type & NCRYPT_IMPL_HARDWARE_FLAG) == 0;
  if (!software) return 1;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<std::size_t>({files, std::min(cores, kMaxVectorThreads)}));
}

}  // namespace

FileResult runVectorText(keystore::NCRYPT_PROV_HANDLE provider, const std::string& text, const std::string& name) {
  Runner runner(provider);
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

void runVectorsItem(keystore::NCRYPT_PROV_HANDLE provider, const std::vector<std::wstring>& files,
                    const FileSink& sink) {
  const bool results = varnok::runOptions.results;
  varnok::printLine("TEST - Conformance vectors:", 0);
  const std::vector<std::wstring> before = leftoversOf(provider);
  Runner runner(provider);
  const unsigned threads = workerCount(provider, files.size());
  // On a terminal, a live line names the file begun last.
  varnok::progress::Line live("Conformance vectors");
  // Files are taken in order; their lines come in order, each as soon as it
  // and every file before it are done. Until the provider has taken an
  // unnamed key (so that no two files' keys share a name) one thread runs
  // them; then more join it.
  std::mutex lock;
  std::size_t next = 0, shown = 0;
  std::vector<std::optional<FileResult>> done(files.size());
  auto show = [&](std::unique_lock<std::mutex>&) {
    while (shown < done.size() && done[shown]) {
      printFile(*done[shown], results);
      if (sink) sink(*done[shown]);
      done[shown].reset();  // the record keeps its own copy
      ++shown;
    }
  };
  auto work = [&] {
    for (;;) {
      std::size_t index = 0;
      {
        std::lock_guard<std::mutex> guard(lock);
        if (next == files.size() || base::stopRequested()) return;
        index = next++;
        live.show(fileName(files[index]), index + 1, files.size());
      }
      FileResult result = runPath(runner, files[index]);
      std::unique_lock<std::mutex> guard(lock);
      done[index] = std::move(result);
      show(guard);
    }
  };
  std::vector<std::thread> helpers;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (next == files.size() || base::stopRequested()) break;
    }
    if (threads > 1 && runner.unnamed()) {
      for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(work);
      work();
      break;
    }
    // One file alone, until the provider's naming is known.
    std::size_t index = 0;
    {
      std::lock_guard<std::mutex> guard(lock);
      index = next++;
      live.show(fileName(files[index]), index + 1, files.size());
    }
    FileResult result = runPath(runner, files[index]);
    std::unique_lock<std::mutex> guard(lock);
    done[index] = std::move(result);
    show(guard);
  }
  for (std::thread& helper : helpers) helper.join();
  {
    // After a stop, the files done behind one cut short still show.
    std::unique_lock<std::mutex> guard(lock);
    while (shown < done.size()) {
      if (done[shown]) {
        printFile(*done[shown], results);
        if (sink) sink(*done[shown]);
      }
      ++shown;
    }
  }
  warnOfLeftovers(provider, before);
  // An item that a stop cut short is not done.
  if (!base::stopRequested()) varnok::printLine("DONE\n", 0);
}

}  // namespace vectors
