// process.h: what the contract item asks of its own process: its id, and
// how much memory it holds (to tell whether a loop of calls gives back what
// it takes).
#pragma once

#include <cstddef>
#include <string>

namespace contract {

// heapInUse gives the bytes the process's allocations hold now (Linux: the
// C library's heap; Windows: the process's private bytes): false where they
// cannot be measured (a build whose allocator answers no figures).
bool heapInUse(std::size_t& bytes);

// processId is the process's id, which names the keys the item stores.
unsigned long processId();

// processTag is the process's id in ten digits, zeros first: the keys'
// names, and so their properties' sizes, are as long in every run.
std::wstring processTag();

}  // namespace contract
