// progress.h: a live line on the terminal while long work runs.
//
// On a terminal (console::standardErrorIsTerminal), an item that takes long
// (the load, the conformance vectors, the contract) shows on standard error
// one line of its own: the time since it began, its name, how far it is and
// what runs now,
//   "[1:05] Load 7/40: ECDSA P-256 sign, 4 threads"
// cut to the terminal's width and kept up to date about five times a second
// by a thread of its own. Every line the program writes, on either stream,
// takes it off the terminal first (the console's buffers hold a
// ConsoleWrite while they write), and it comes back at the next update, so
// no result line ever carries a piece of it. Without a terminal nothing of it
// is written at all, so piped output and the reports do not change.
//
// Linux only; on Windows a Line shows nothing.
#pragma once

#include <cstddef>
#include <string>

namespace varnok::progress {

// Line is the live line of one item, from its construction to its
// destruction, which takes it off the terminal. One shows at a time: a Line
// made while another lives shows nothing.
class Line {
 public:
  explicit Line(const std::string& item);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // show says what runs now and how far the item is: step `done` of `total`
  // (no count for a total of 0). Any thread may call it.
  void show(const std::string& now, std::size_t done, std::size_t total);

  // shown: this line is the one on the terminal (there is a terminal, and
  // no other Line came first).
  bool shown() const { return owner_; }

 private:
  bool owner_ = false;
};

// Hold keeps the live line off the terminal for its lifetime, for a prompt
// that writes to the terminal itself (the PIN prompt).
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

// ConsoleWrite is held by the console's buffers around each write of the
// program's lines, the bytes to be written: it takes the live line off the
// terminal and keeps it off until the write is done, and, when those bytes
// end within a line, until a later write ends one.
class ConsoleWrite {
 public:
  ConsoleWrite(const char* bytes, std::size_t size);
  ~ConsoleWrite();
  ConsoleWrite(const ConsoleWrite&) = delete;
  ConsoleWrite& operator=(const ConsoleWrite&) = delete;
};

// elapsedText is a duration as the line shows it: "m:ss", or "h:mm:ss" from
// an hour on.
std::string elapsedText(long long seconds);

}  // namespace varnok::progress
