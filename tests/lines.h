// lines.h: builders for the lines and command lines that tests compare with,
// shared by the unit, store and end-to-end tests. Header only: it needs
// nothing of ours.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// The banner every run starts with, its empty line included.
inline const char kBanner[] = "------------------------------\n>>> CNG: VARNOK  <<<\n------------------------------\n\n";

// status builds the status line that printStatus writes: indent spaces, the
// label filled to the 64th column, the result text and a line feed.
inline std::string status(const std::string& label, const std::string& result, int indent) {
  std::string text(static_cast<std::size_t>(indent), ' ');
  text += label;
  if (text.size() < 64) text.resize(64, ' ');
  return text + result + "\n";
}

// line builds indent spaces, the text and a line feed.
inline std::string line(const std::string& text, int indent) {
  return std::string(static_cast<std::size_t>(indent), ' ') + text + "\n";
}

// Args holds a wide argument vector whose element 0 is the program's path.
struct Args {
  explicit Args(std::vector<std::wstring> words) : storage(std::move(words)) {
    storage.insert(storage.begin(), L"Varnok");
    for (std::wstring& w : storage) pointers.push_back(w.data());
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(storage.size()); }
  wchar_t** argv() { return pointers.data(); }
  std::vector<std::wstring> storage;
  std::vector<wchar_t*> pointers;
};

}  // namespace testing_support
