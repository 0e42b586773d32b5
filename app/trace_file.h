// trace_file.h: the trace's file, one implementation per platform: opened
// once, written without a buffer of the program's own.
#pragma once

#include <cstddef>
#include <string>

namespace varnok::trace_file {

// open creates or empties the file for writing: false, with the system's
// reason, when it cannot.
bool open(const std::wstring& path, std::string& why);

// write writes the bytes at once; a failure is ignored (the trace is a
// help, never the run's result).
void write(const char* text, std::size_t size);

}  // namespace varnok::trace_file
