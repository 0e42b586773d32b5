#include "locate.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "report.h"
#include "utf8.h"

#if defined(_WIN32)
#include "windows_api.h"
#endif

namespace vectors {
namespace {

namespace fs = std::filesystem;

// An array and not a pointer, so that sizeof gives its length: 11 with the terminator, 10 without.
const char kSuffix[] = "_test.json";

// toPath and fromPath carry wide text to the file system's names and back:
// UTF-16 on Windows; on Linux bytes, UTF-8 or not (utf8.h's lossless
// pair), so that any name the system has comes back as the same bytes.
fs::path toPath(const std::wstring& text) {
#if defined(_WIN32)
  return fs::path(text);
#else
  return fs::path(base::toUtf8Lossless(text));
#endif
}

std::wstring fromPath(const fs::path& path) {
#if defined(_WIN32)
  return path.wstring();
#else
  return base::fromUtf8Lossless(path.string());
#endif
}

// utf8Of is a path's name as it may be shown: UTF-8, each byte of a name
// that is not UTF-8 as U+FFFD.
std::string utf8Of(const fs::path& path) {
#if defined(_WIN32)
  return path.u8string();
#else
  return base::toUtf8(base::fromUtf8(path.string()));
#endif
}

// executableDirectory is the directory of the running program's file.
fs::path executableDirectory() {
#if defined(_WIN32)
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) return fs::path();
    // A path that does not fit is cut and the buffer's full size returned, so only a smaller size
    // ends the loop; otherwise the buffer doubles, 260 to 520 and so on.
    if (size < buffer.size()) {
      buffer.resize(size);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  return fs::path(buffer).parent_path();
#else
  std::error_code ignored;
  return fs::read_symlink("/proc/self/exe", ignored).parent_path();
#endif
}

// shown is a path as an error line may show it: UTF-8, control characters
// as '.'.
std::string shown(const fs::path& path) { return base::toUtf8(varnok::displayable(fromPath(path))); }

bool isVectorFileName(const std::string& name) {
  const std::size_t length = sizeof kSuffix - 1;
  // The strict comparison refuses a file named just "_test.json", with nothing before the suffix.
  return name.size() > length && name.compare(name.size() - length, length, kSuffix) == 0;
}

// notAFile says what a path that names no file to read is ("a symbolic
// link that loops", "a FIFO", ...): empty for a regular file, reached
// through links or not.
std::string notAFile(const fs::path& path) {
  std::error_code code;
  const fs::file_status status = fs::status(path, code);
  if (code) {
    if (code == std::errc::too_many_symbolic_link_levels) return "a symbolic link that loops";
    std::error_code linkCode;
    if (fs::is_symlink(fs::symlink_status(path, linkCode))) {
      std::error_code readCode;
      const fs::path target = fs::read_symlink(path, readCode);
      return "a symbolic link to nothing ('" + shown(target) + "')";
    }
    return code == std::errc::no_such_file_or_directory ? "" : code.message();
  }
  switch (status.type()) {
    case fs::file_type::regular: return "";
    case fs::file_type::directory: return "a directory";
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::socket: return "a socket";
    case fs::file_type::block:
    case fs::file_type::character: return "a device";
    default: return "not a regular file";
  }
}

// listDirectory lists the vector files of a directory, sorted by their
// names' bytes. A name of a vector file that is no file to read (a link
// that loops or points nowhere, a FIFO, a directory) is listed all the
// same, so that its run names it as what it is.
bool listDirectory(const fs::path& directory, std::vector<std::wstring>& files, std::string& error) {
  std::error_code code;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(directory, code), end; !code && it != end; it.increment(code)) {
    if (!isVectorFileName(it->path().filename().string())) continue;
    found.push_back(it->path());
  }
  if (code) {
    error = "'" + shown(directory) + "' cannot be read: " + code.message() + ".";
    return false;
  }
  if (found.empty()) {
    error = "'" + shown(directory) + "' holds no vector files (*" + kSuffix + ").";
    return false;
  }
  std::sort(found.begin(), found.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  for (const fs::path& path : found) files.push_back(fromPath(path));
  return true;
}

}  // namespace

std::vector<std::wstring> shippedDirectories() {
  const fs::path directory = executableDirectory();
  return {fromPath(directory / "wycheproof" / "testvectors_v1"),
          fromPath((directory / ".." / "share" / "varnok" / "wycheproof" / "testvectors_v1").lexically_normal())};
}

bool findVectorFiles(const std::wstring& path, std::vector<std::wstring>& files, std::string& error) {
  files.clear();
  std::error_code code;
  if (path.empty()) {
    const std::vector<std::wstring> candidates = shippedDirectories();
    for (const std::wstring& candidate : candidates) {
      if (fs::is_directory(toPath(candidate), code)) {
        if (listDirectory(toPath(candidate), files, error)) return true;
        error = "--vectors: the shipped vectors: " + error;
        return false;
      }
    }
    error = "--vectors: the shipped vectors are in neither '" + shown(toPath(candidates[0])) + "' nor '" +
            shown(toPath(candidates[1])) + "'.";
    return false;
  }
  const fs::path given = toPath(path);
  const fs::file_status status = fs::status(given, code);
  if (fs::is_directory(status)) {
    if (listDirectory(given, files, error)) return true;
    error = "--vectors=PATH: " + error;
    return false;
  }
  const std::string what = notAFile(given);
  if (what.empty() && !fs::is_regular_file(status)) {
    error = "--vectors=PATH: '" + shown(given) + "' does not exist.";
    return false;
  }
  if (!what.empty()) {
    error = "--vectors=PATH: '" + shown(given) + "' is " + what + ", neither a directory nor a file.";
    return false;
  }
  files.push_back(path);
  return true;
}

std::string fileName(const std::wstring& path) { return utf8Of(toPath(path).filename()); }

bool readTextFile(const std::wstring& path, std::size_t limit, std::string& text, std::string& error) {
  const fs::path name = toPath(path);
  // Only a regular file is opened: a FIFO would block the run.
  const std::string what = notAFile(name);
  if (!what.empty()) {
    error = what + ", not a file";
    return false;
  }
  std::ifstream stream(name, std::ios::binary);
  if (!stream) {
    error = "cannot be opened";
    return false;
  }
  text.clear();
  std::error_code code;
  const std::uintmax_t size = fs::file_size(name, code);
  if (!code && size <= limit) text.reserve(static_cast<std::size_t>(size));
  char chunk[65536];
  while (stream) {
    stream.read(chunk, sizeof chunk);
    const std::size_t got = static_cast<std::size_t>(stream.gcount());
    if (text.size() + got > limit) {
      error = "larger than " + std::to_string(limit >> 20) + " MiB, more than any vector file";
      return false;
    }
    text.append(chunk, got);
  }
  if (stream.bad()) {
    error = "cannot be read";
    return false;
  }
  return true;
}

}  // namespace vectors
