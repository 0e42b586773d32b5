// fuzz_provider_answers: the whole run against a provider that answers every
// call from the fuzz input, as a provider under development may answer
// anything.
//
// Input: two control bytes, then the answers, read call by call as the run
// makes its calls. The low two bits of the first byte choose the command
// line: 0 "-a -r" with a provider name, 1 "-a -r" alone (the provider
// prompt, where the second byte is the number typed), 2 "-listKSP", 3
// "-general" with a provider name. Bit 2 makes the key enumeration endless:
// once the input is used up, every further NCryptEnumKeys call hands out one
// more key (the fuzz build's bound is 100 keys, so that costs little).
//
// Each answer begins with a status byte (below 0x80 success, else one of
// sixteen failures, one of them four bytes of its own). Then, by function:
//   enumerations of providers and algorithms: a shape byte (records 0 to 7;
//     the count as many, fewer, above the bound of a list, or 2^32 - 1; a
//     null list; a list handed out with a failure), then each record's names;
//   NCryptEnumKeys: a shape byte (no record; a record with a failure), then
//     the record's name and algorithm;
//   calls with an output buffer: a length mode byte (a reported length of
//     four bytes of its own, beyond any buffer if it likes), then the output.
// A name is a length byte (0xFF: a null pointer), then its characters: a
// byte below 0xF8 is the character of that value, any other one is followed
// by four bytes of a raw wchar_t (surrogates, values above U+10FFFF).
//
// Checked: no crash, no leak and no read out of bounds (the sanitizers); no
// hang (the key listing makes at most maxKeys() + 1 calls); every list and
// handle handed out is given back exactly once; every misbehaviour that the
// run reads is reported on its error line, and none is reported otherwise;
// the output holds no control character but the line feed, in well-formed
// UTF-8, whatever the names held.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "console.h"
#include "fake_keystore.h"
#include "fuzz_support.h"
#include "lines.h"
#include "answers.h"
#include "run_options.h"

namespace {

using fake::Reply;
using keystore::DWORD;
using keystore::SECURITY_STATUS;

const SECURITY_STATUS kFailures[] = {
    NTE_NO_MORE_ITEMS,  NTE_FAIL,          NTE_INVALID_HANDLE, NTE_INVALID_PARAMETER,
    NTE_NOT_SUPPORTED,  NTE_BAD_KEYSET,    NTE_EXISTS,         NTE_BAD_SIGNATURE,
    NTE_NO_MEMORY,      NTE_BUFFER_TOO_SMALL, NTE_BAD_DATA,    NTE_BAD_KEY_STATE,
    1,                  0x7FFFFFFF,        0,  // 0: four bytes of its own
    NTE_PERM,
};

// Answers reads the fuzz input front to back; past its end it reads zeros.
class Answers {
 public:
  Answers(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool used() const { return next_ >= size_; }
  std::uint8_t byte() { return next_ < size_ ? data_[next_++] : 0; }
  std::uint32_t u32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | byte();
    return value;
  }

  SECURITY_STATUS status() {
    const std::uint8_t b = byte();
    if (b < 0x80) return 0;
    const SECURITY_STATUS failure = kFailures[b & 15];
    return failure != 0 ? failure : static_cast<SECURITY_STATUS>(u32());
  }

  std::optional<std::wstring> name() {
    const std::uint8_t length = byte();
    if (length == 0xFF) return std::nullopt;
    std::wstring text;
    for (int i = 0; i < (length & 0x3F) && !used(); ++i) {
      const std::uint8_t c = byte();
      text.push_back(c < 0xF8 ? static_cast<wchar_t>(c) : static_cast<wchar_t>(u32()));
    }
    return text;
  }

  // Output bytes for a buffer the caller gave: up to 2048, more than any
  // of its buffers holds (the fake never writes past the buffer's size).
  std::vector<unsigned char> output() {
    const std::uint8_t b = byte();
    const std::size_t length = b < 0xF0 ? b : (b - 0xEFu) * 128u;
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < length; ++i) bytes.push_back(used() ? static_cast<unsigned char>(i) : byte());
    return bytes;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t next_ = 0;
};

// What the run was answered, as far as the checks need it.
struct Told {
  std::vector<Reply> providerLists;   // every NCryptEnumStorageProviders answer
  std::vector<Reply> algorithmLists;  // every NCryptEnumAlgorithms answer
  std::size_t missingKeyRecords = 0;  // successes without a record, up to the first answer that ends the listing
  bool keysEnded = false;
};

// listShape fills the records, count and list flags of an enumeration.
template <typename Entry, typename MakeEntry>
void listShape(Answers& in, Reply& reply, std::vector<Entry>& entries, MakeEntry make) {
  const std::uint8_t shape = in.byte();
  const std::size_t records = shape & 7;
  for (std::size_t i = 0; i < records; ++i) entries.push_back(make());
  switch ((shape >> 3) & 3) {
    case 0: break;
    case 1: reply.count = static_cast<DWORD>(std::min<std::size_t>(records, in.byte())); break;
    case 2: reply.count = varnok::kMaxListEntries + 1 + (in.u32() & 0xFFFF); break;
    default: reply.count = 0xFFFFFFFFu; break;
  }
  reply.nullList = (shape & 0x20) != 0;
  reply.listOnFailure = (shape & 0x40) != 0;
}

Reply answer(Answers& in, const std::string& function, bool endless, Told& told) {
  Reply reply;
  if (function == "NCryptEnumKeys") {
    if (in.used()) {
      // The end of the input ends the enumeration, unless it never ends.
      if (endless) {
        reply.keyName = L"K";
        reply.keyAlgorithm = L"R";
      } else {
        reply.status = NTE_NO_MORE_ITEMS;
      }
    } else {
      reply.status = in.status();
      const std::uint8_t shape = in.byte();
      reply.nullList = (shape & 1) != 0;
      reply.listOnFailure = (shape & 2) != 0;
      reply.keyName = in.name();
      reply.keyAlgorithm = in.name();
    }
    if (!told.keysEnded) {
      if (reply.status != 0) {
        told.keysEnded = true;
      } else if (reply.nullList) {
        ++told.missingKeyRecords;
        told.keysEnded = true;  // the listing stops there
      }
    }
    return reply;
  }
  reply.status = in.status();
  if (function == "NCryptEnumStorageProviders") {
    listShape(in, reply, reply.providers, [&in] { return fake::ProviderEntry{in.name(), in.name()}; });
    told.providerLists.push_back(reply);
  } else if (function == "NCryptEnumAlgorithms") {
    listShape(in, reply, reply.algorithms, [&in] { return fake::AlgorithmEntry{in.name(), 0, 0}; });
    told.algorithmLists.push_back(reply);
  } else if (function == "NCryptGetProperty" || function == "NCryptEncrypt" || function == "NCryptDecrypt" ||
             function == "NCryptSignHash" || function == "NCryptExportKey") {
    if (in.byte() >= 0x80) reply.resultLength = in.u32();
    reply.output = in.output();
  }
  return reply;
}

DWORD reportedCount(const Reply& reply, std::size_t records) {
  return reply.count ? *reply.count : static_cast<DWORD>(records);
}

// faultLine is the error line that a list read from this answer must give,
// or "" for a list that may be read.
std::string faultLine(const char* what, const Reply& reply, std::size_t records, const char* indent) {
  const DWORD count = reportedCount(reply, records);
  const std::string claims = std::string(indent) + "E: " + what + " claims " + std::to_string(count) + " entries";
  if (count > varnok::kMaxListEntries) return claims + ", more than 4096; not read.\n";
  if (reply.nullList && count > 0) return claims + " but none was handed out.\n";
  return "";
}

// isFaultLine tells whether a line of standard error has the form of a
// list's fault line, whatever else it holds: a provider's name is echoed on
// other lines, and may hold any text, the words of a fault line too, but it
// never begins a line (no name shows a line feed).
bool isFaultLine(const std::string& line) {
  std::size_t at = line.compare(0, 1, " ") == 0 ? 1 : 0;
  if (line.compare(at, 3, "E: ") != 0) return false;
  at += 3;
  bool named = false;
  for (const char* what : {"Algorithm list claims ", "KSP list claims "}) {
    const std::size_t size = std::char_traits<char>::length(what);
    if (line.compare(at, size, what) == 0) {
      at += size;
      named = true;
      break;
    }
  }
  if (!named) return false;
  const std::size_t digits = at;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
  if (at == digits) return false;
  const std::string rest = line.substr(at);
  return rest == " entries, more than 4096; not read.\n" || rest == " entries but none was handed out.\n";
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  if (part.empty()) return 0;
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// checkShowable: well-formed UTF-8 without a control character other than
// the line feed.
void checkShowable(const std::string& text, const char* stream) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0;
    std::size_t length = 1;
    if (lead < 0x80) {
      cp = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      cp = lead & 0x1Fu, length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      cp = lead & 0x0Fu, length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      cp = lead & 0x07u, length = 4;
    } else {
      FUZZ_CHECK(false, std::string(stream) + ": a byte that starts no UTF-8 sequence at " + std::to_string(i));
    }
    FUZZ_CHECK(i + length <= text.size(), std::string(stream) + ": a cut UTF-8 sequence");
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      FUZZ_CHECK((c & 0xC0u) == 0x80u, std::string(stream) + ": a broken UTF-8 sequence");
      cp = (cp << 6) | (c & 0x3Fu);
    }
    static const std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    FUZZ_CHECK(cp >= kLeast[length] && cp <= 0x10FFFFu && !(cp >= 0xD800u && cp <= 0xDFFFu),
               std::string(stream) + ": no Unicode scalar at " + std::to_string(i));
    FUZZ_CHECK(cp == 0x0Au || !(cp < 0x20u || (cp >= 0x7Fu && cp <= 0x9Fu)),
               std::string(stream) + ": control character " + std::to_string(cp) + " at " + std::to_string(i));
    i += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int mode = data[0] & 3;
  const bool endless = (data[0] & 4) != 0;
  const std::string typed = std::to_string(data[1] & 7) + "\n";
  Answers in(data + 2, size - 2);
  Told told;

  fake::FakeKeystore& ks = fake::store();
  ks.reset();
  ks.keepCalls(false);  // a million calls would hold a million records
  ks.setResponder([&](const std::string& function) { return answer(in, function, endless, told); });
  varnok::runOptions = varnok::RunOptions();

  static const std::vector<std::vector<std::wstring>> kCommandLines = {
      {L"-a", L"-r", L"Fuzzed KSP"}, {L"-a", L"-r"}, {L"-listKSP"}, {L"-general", L"Fuzzed KSP"}};
  testing_support::Args args(kCommandLines[mode]);

  // The prompt reads the process's standard input; for this run that is the
  // number typed, so the real standard input is never read.
  fuzzing::MemoryInput input(typed);
  std::FILE* const realInput = stdin;
  stdin = input.get();
  int exitStatus = -1;
  std::string out, err;
  {
    varnok::console::Capture capture;
    exitStatus = varnok::runApplication(args.argc(), args.argv());
    out = capture.out();
    err = capture.err();
  }
  stdin = realInput;
  ks.setResponder(nullptr);

  const std::string context = "mode " + std::to_string(mode) + (endless ? " endless" : "");
  FUZZ_CHECK(exitStatus == 0 || (mode == 1 && exitStatus == 1), context);

  // Everything handed out came back once.
  FUZZ_CHECK(ks.outstandingBuffers() == 0, context + ": a list not given back");
  // The general test gives back what a successful enumeration handed out,
  // a null list too: it tests that very call.
  const bool nullGiven = mode == 3 && !told.providerLists.empty() && told.providerLists[0].status == 0 &&
                         told.providerLists[0].nullList;
  FUZZ_CHECK(ks.badFrees() == (nullGiven ? 1 : 0), context + ": a list given back twice, or never handed out");
  FUZZ_CHECK(ks.liveHandles() == 0, context + ": a handle not released");
  FUZZ_CHECK(ks.badReleases() == 0, context + ": a handle released twice, or never handed out");

  // No loop follows the provider for ever.
  const std::size_t keyCalls = ks.callCount("NCryptEnumKeys");
  FUZZ_CHECK(keyCalls <= varnok::maxKeys() + 1u, context);
  const std::string unending =
      " E: Key enumeration did not end after " + std::to_string(varnok::maxKeys()) + " keys; listing stopped.\n";
  FUZZ_CHECK(occurrences(err, unending) == (!told.keysEnded && keyCalls == varnok::maxKeys() + 1u ? 1u : 0u),
             context + ": " + std::to_string(keyCalls) + " key calls");
  const std::string missing = " E: Key enumeration reported a key but handed out no record; listing stopped.\n";
  FUZZ_CHECK(occurrences(err, missing) == told.missingKeyRecords, context);

  // Each list that was read and could not be, on its line: every successful
  // algorithm list, and the second provider list after a first one that
  // counted a provider (the first only counts).
  std::string expectedFaults;
  for (const Reply& reply : told.algorithmLists) {
    const DWORD count = reportedCount(reply, reply.algorithms.size());
    if (reply.status == 0 && count > 0) {
      expectedFaults += faultLine("Algorithm list", reply, reply.algorithms.size(), " ");
    }
  }
  if ((mode == 1 || mode == 2) && told.providerLists.size() == 2 && told.providerLists[1].status == 0) {
    const Reply& second = told.providerLists[1];
    expectedFaults += faultLine("KSP list", second, second.providers.size(), mode == 1 ? "" : " ");
  }
  std::string faults;
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t end = err.find('\n', at);
    const std::string line = err.substr(at, end - at + 1);
    if (isFaultLine(line)) faults += line;
    at = end + 1;
  }
  FUZZ_CHECK(faults == expectedFaults, context + ": fault lines\n" + faults + "expected\n" + expectedFaults);

  checkShowable(out, "standard output");
  checkShowable(err, "standard error");
  return 0;
}
