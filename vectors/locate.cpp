/*
 * Turns a requested path into a list of vector files and loads a file's text. findVectorFiles
 * takes an empty path as a request for the shipped selection and tries the candidates of
 * shippedDirectories; a directory goes on to listDirectory, and a path that names a file is taken
 * by itself. Paths pass between the functions as wide strings and become file system paths only
 * inside them. Failures come back as false with a text in error.
 */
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
// UTF-16 on Windows, UTF-8 bytes on Linux.
fs::path toPath(const std::wstring& text) {
#if defined(_WIN32)
  return fs::path(text);
#else
  return fs::path(base::toUtf8(text));
#endif
}

std::wstring fromPath(const fs::path& path) {
#if defined(_WIN32)
  return path.wstring();
#else
  return base::fromUtf8(path.string());
#endif
}

std::string utf8Of(const fs::path& path) {
#if defined(_WIN32)
  return path.u8string();
#else
  return path.string();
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

// listDirectory lists the vector files of a directory, sorted by name.
bool listDirectory(const fs::path& directory, std::vector<std::wstring>& files, std::string& error) {
  std::error_code code;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(directory, code), end; !code && it != end; it.increment(code)) {
    // Kept apart from code: an entry whose type cannot be read is skipped and does not end the
    // listing.
    std::error_code typeCode;
    if (!it->is_regular_file(typeCode) || !isVectorFileName(utf8Of(it->path().filename()))) continue;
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
  // A directory is iterated in no specified order. Comparing UTF-8 bytes gives the same order on
  // Windows and Linux.
  std::sort(found.begin(), found.end(),
            [](const fs::path& a, const fs::path& b) { return utf8Of(a.filename()) < utf8Of(b.filename()); });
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
      // The first candidate that is a directory decides: when it holds no vector files the search
      // fails there, without trying the next one.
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
  if (code || !fs::exists(status)) {
    error = "--vectors=PATH: '" + shown(given) + "' does not exist.";
    return false;
  }
  if (fs::is_directory(status)) {
    if (listDirectory(given, files, error)) return true;
    error = "--vectors=PATH: " + error;
    return false;
  }
  if (!fs::is_regular_file(status)) {
    error = "--vectors=PATH: '" + shown(given) + "' is neither a directory nor a file.";
    return false;
  }
  // A file named outright need not end in the suffix.
  files.push_back(path);
  return true;
}

std::string fileName(const std::wstring& path) { return utf8Of(toPath(path).filename()); }

bool readTextFile(const std::wstring& path, std::size_t limit, std::string& text, std::string& error) {
  std::ifstream stream(toPath(path), std::ios::binary);
  if (!stream) {
    error = "cannot be opened";
    return false;
  }
  text.clear();
  char chunk[65536];
  while (stream) {
    stream.read(chunk, sizeof chunk);
    // The last read is usually short and sets the fail bit, yet its bytes still count: 70000 bytes
    // arrive as 65536 and then 4464.
    const std::size_t got = static_cast<std::size_t>(stream.gcount());
    // Checked before appending, so text never grows past limit; a file of exactly limit bytes is
    // accepted.
    if (text.size() + got > limit) {
      error = "larger than " + std::to_string(limit >> 20) + " MiB, more than any vector file";
      return false;
    }
    text.append(chunk, got);
  }
  // Reaching the end sets the eof and fail bits but not the bad bit, so this picks out real read
  // errors.
  if (stream.bad()) {
    error = "cannot be read";
    return false;
  }
  return true;
}

}  // namespace vectors
