// Windows: each child is the program itself, run again with the hidden
// argument "--contract-probe=FIRST:STRIKES" and the provider's name. It
// makes the keys the strikes need, makes the calls, and writes one record
// per answer to its standard output, a pipe to the parent. A crash in the
// child ends it with the exception's code as its exit code, without the
// system's error dialog or a debugger.
#include "windows_api.h"

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "contract_item.h"
#include "probes.h"
#include "process.h"

namespace contract {
namespace {

constexpr wchar_t kProbeArgument[] = L"--contract-probe=";
constexpr std::chrono::milliseconds kPoll(20);

// quoted quotes one argument as the runtime's command-line parser reads it
// back: in double quotes, backslashes before a quote doubled, a quote
// escaped.
std::wstring quoted(const std::wstring& argument) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring ownPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::wstring();
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

LONG WINAPI endOnCrash(EXCEPTION_POINTERS* info) {
  TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

std::string statusText(const char* call, keystore::SECURITY_STATUS status) {
  char text[96];
  std::snprintf(text, sizeof text, "%s 0x%08lx", call, static_cast<unsigned long>(static_cast<std::uint32_t>(status)));
  return text;
}

// makeKey makes and finalizes a key of the first algorithm that the
// provider makes: false, with why, when none.
bool makeKey(keystore::NCRYPT_PROV_HANDLE provider, const wchar_t* name, keystore::NCRYPT_KEY_HANDLE& key,
             std::string& why) {
  for (const wchar_t* algorithm : {L"ECDSA_P256", L"RSA"}) {
    key = 0;
    keystore::SECURITY_STATUS status =
        keystore::NCryptCreatePersistedKey(provider, &key, algorithm, name, /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
    if (status != 0) {
      why = statusText("NCryptCreatePersistedKey", status);
      continue;
    }
    status = keystore::NCryptFinalizeKey(key, /*dwFlags=*/0);
    if (status == 0) return true;
    why = statusText("NCryptFinalizeKey", status);
    keystore::NCryptFreeObject(key);
  }
  key = 0;
  return false;
}

void prepare(ProbeHandles& handles) {
  keystore::NCRYPT_KEY_HANDLE key = 0;
  makeKey(handles.provider, nullptr, handles.live, handles.liveWhy);
  if (makeKey(handles.provider, nullptr, key, handles.freedWhy)) {
    const keystore::SECURITY_STATUS status = keystore::NCryptFreeObject(key);
    if (status == 0) {
      handles.freed = key;
    } else {
      handles.freedWhy = statusText("NCryptFreeObject", status);
    }
  }
  const std::wstring name = std::wstring(kContractKeyPrefix) + processTag() + L"_PROBE";
  if (makeKey(handles.provider, name.c_str(), key, handles.deletedWhy)) {
    const keystore::SECURITY_STATUS status = keystore::NCryptDeleteKey(key, /*dwFlags=*/0);
    if (status == 0) {
      handles.deleted = key;
    } else {
      handles.deletedWhy = statusText("NCryptDeleteKey", status);
      keystore::NCryptFreeObject(key);
    }
  }
}

// A record of a strike that did not run is followed by kReasonSize bytes:
// why, NUL-padded.
constexpr std::size_t kReasonSize = 64;

bool writeRecord(HANDLE out, const StrikeRecord& record, const std::string& why) {
  std::string bytes(reinterpret_cast<const char*>(&record), sizeof record);
  if (record.ran == 0) bytes += why.substr(0, kReasonSize - 1) + std::string(kReasonSize - std::min(why.size(), kReasonSize - 1), '\0');
  DWORD written = 0;
  return WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
}

}  // namespace

bool isProbeChild(int argc, wchar_t** argv) {
  return argc == 3 && std::wcsncmp(argv[1], kProbeArgument, std::wcslen(kProbeArgument)) == 0;
}

int runProbeChild(int /*argc*/, wchar_t** argv) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(endOnCrash);
  // "FIRST:S,S,...": the index of the first strike in the parent's list,
  // then the strikes.
  const wchar_t* text = argv[1] + std::wcslen(kProbeArgument);
  wchar_t* end = nullptr;
  const long first = std::wcstol(text, &end, 10);
  if (end == text || *end != L':' || first < 0) return 2;
  std::vector<Strike> strikes;
  for (text = end + 1; *text != L'\0';) {
    const long strike = std::wcstol(text, &end, 10);
    if (end == text || strike < 1 || strike > static_cast<long>(Strike::KeyAsSecret)) return 2;
    strikes.push_back(static_cast<Strike>(strike));
    text = *end == L',' ? end + 1 : end;
  }
  ProbeHandles handles;
  if (keystore::NCryptOpenStorageProvider(&handles.provider, argv[2], /*dwFlags=*/0) != 0) return 3;
  prepare(handles);
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  for (std::size_t i = 0; i < strikes.size(); ++i) {
    bool ran = false;
    const keystore::SECURITY_STATUS status = makeStrike(strikes[i], handles, ran);
    const StrikeRecord record{static_cast<std::int32_t>(first + static_cast<long>(i)), status, ran ? 1 : 0};
    if (!writeRecord(out, record, ran ? std::string() : missingWhy(strikes[i], handles))) {
      break;
    }
  }
  // What it made goes back; the process ends at once, like a fork's child,
  // so nothing of a provider's state outlives the strikes.
  if (handles.live != 0) keystore::NCryptFreeObject(handles.live);
  keystore::NCryptFreeObject(handles.provider);
  ExitProcess(0);
}

std::vector<StrikeResult> runStrikes(const std::vector<Strike>& strikes, const ProbeHandles& /*handles: the child
                                     makes its own*/, const std::wstring& providerName,
                                     std::chrono::milliseconds bound) {
  std::vector<StrikeResult> results(strikes.size());
  const std::wstring self = ownPath();
  std::size_t next = 0;
  while (next < strikes.size()) {
    std::wstring command = quoted(self) + L" " + kProbeArgument + std::to_wstring(next) + L":";
    for (std::size_t i = next; i < strikes.size(); ++i) {
      command += (i == next ? L"" : L",") + std::to_wstring(static_cast<int>(strikes[i]));
    }
    command += L" " + quoted(providerName);

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
      for (std::size_t i = next; i < strikes.size(); ++i) results[i].why = "CreatePipe failed";
      break;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    const HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = writeEnd;
    startup.hStdError = nul;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                                        &process);
    CloseHandle(writeEnd);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!started) {
      CloseHandle(readEnd);
      for (std::size_t i = next; i < strikes.size(); ++i) results[i].why = "CreateProcess failed";
      break;
    }
    CloseHandle(process.hThread);

    std::size_t expected = next;
    bool hung = false;
    std::string pending;
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      DWORD available = 0;
      const bool open = PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) != 0;
      if (available != 0) {
        std::string chunk(available, '\0');
        DWORD got = 0;
        if (ReadFile(readEnd, chunk.data(), available, &got, nullptr)) pending.append(chunk, 0, got);
        while (pending.size() >= sizeof(StrikeRecord)) {
          StrikeRecord record{};
          std::memcpy(&record, pending.data(), sizeof record);
          const std::size_t size = sizeof record + (record.ran == 0 ? kReasonSize : 0);
          if (pending.size() < size) break;
          const std::string why = pending.substr(sizeof record, size - sizeof record);
          pending.erase(0, size);
          if (record.index < 0 || static_cast<std::size_t>(record.index) != expected) continue;
          if (record.ran != 0) {
            results[expected].outcome = Outcome::Answered;
            results[expected].status = record.status;
          } else {
            results[expected].why = why.c_str();
          }
          ++expected;
          deadline = std::chrono::steady_clock::now() + bound;
        }
        continue;
      }
      if (!open || expected == strikes.size()) break;
      if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(kPoll.count())) == WAIT_OBJECT_0) {
        // Whatever it wrote before it ended is read first.
        if (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available != 0) continue;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        hung = true;
        TerminateProcess(process.hProcess, 1);
        break;
      }
    }
    CloseHandle(readEnd);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    if (expected == strikes.size()) break;
    StrikeResult& blamed = results[expected];
    if (hung) {
      blamed.outcome = Outcome::Hung;
    } else {
      blamed.outcome = code >= 0xC0000000u ? Outcome::Crashed : Outcome::Ended;
      blamed.code = code;
    }
    next = expected + 1;
  }
  return results;
}

}  // namespace contract
