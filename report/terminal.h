// terminal.h: whether the user sees standard error on a terminal, for what
// only a terminal shows (the live progress line of progress.h).
#pragma once

namespace varnok::console {

// standardErrorIsTerminal: the real standard error, the one the user sees,
// is a terminal. Every part that asks goes through this one function. By
// default it answers for the program's own standard error (descriptor 2 on
// Linux; the standard error handle on Windows). A process that works for another, its standard error a pipe
// to the process that owns the terminal, is told that one's answer with
// setStandardErrorTerminal.
bool standardErrorIsTerminal();

// standardErrorColumns: the width of that terminal in columns, asked anew
// each time (a window may be resized); 80 when it cannot tell.
unsigned standardErrorColumns();

// setStandardErrorTerminal: from now on standardErrorIsTerminal answers
// isTerminal, and standardErrorColumns answers columns (0: the terminal's
// own width, asked as before, else 80).
void setStandardErrorTerminal(bool isTerminal, unsigned columns);

// ownStandardErrorIsTerminal and ownStandardErrorColumns ask the platform
// about the program's own standard error (0 columns: it cannot tell); only
// the two functions above call them.
bool ownStandardErrorIsTerminal();
unsigned ownStandardErrorColumns();

}  // namespace varnok::console
