// trace_file.h: the trace's file, one implementation per platform: opened
// once, written without a buffer of the program's own.
#pragma once

#include <cstddef>
#include <string>

namespace varnok::trace_file {

// open creates or empties the file for writing: false, with the system's
// reason, when it cannot.
bool open(const std::wstring& path, std::string& why);

// write writes the bytes at once. A failure (a full disk) does not stop the
// run; the first one's reason is kept for failure, and nothing more is
// written.
void write(const char* text, std::size_t size);

// failure is the system's reason of the first write that failed; empty
// while none did.
const std::string& failure();

}  // namespace varnok::trace_file
