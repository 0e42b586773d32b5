// process.h: what the contract item asks of its own process: its id, and
// how much memory it holds (to tell whether a loop of calls gives back what
// it takes).
#pragma once

#include <cstddef>
#include <cwchar>
#include <string>

namespace contract {

// heapInUse gives the bytes the process's allocations hold now (Linux: the
// C library's heap; Windows: the process's private bytes): false where they
// cannot be measured (a build whose allocator answers no figures).
bool heapInUse(std::size_t& bytes);

// processId is the process's id, which names the keys the item stores.
unsigned long processId();

// processIdText is it in ten digits, zeros first: the names made of it are
// as long in every process, whatever the id's own length (the table of the
// checks shows the lengths of what the provider hands back).
inline std::wstring processIdText() {
  wchar_t text[16];
  std::swprintf(text, sizeof text / sizeof text[0], L"%010lu", processId());
  return text;
}

}  // namespace contract
