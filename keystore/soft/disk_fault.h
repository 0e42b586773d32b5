// disk_fault.h: the fault points of the key files, for tests only: a test
// installs a hook at run time, against the library the program ships; the
// program itself never does, and without a hook each point costs one load
// of a pointer.
#pragma once

namespace keystore::soft::fault {

// Point names a system call of the key files' work, reached just before the
// call is made. A hook that answers an errno value makes that call fail with
// it, as if the system had answered so; 0 lets the call go ahead.
enum class Point {
  CreateTemp,      // a temporary file is to be created
  WriteTemp,       // it exists, empty, and is to be written
  FlushTemp,       // it is written and is to be flushed to disk
  Place,           // it is flushed and closed, and is to be put in place
  FlushDirectory,  // the store directory is to be flushed (after any change)
  Finished,        // a write or removal is done; only cleanup remains
  RemoveKey,       // a key file is to be taken away from its name
  ReadKeyFile,     // a key file is to be opened and read
  MoveAside,       // a damaged entry is to be moved into damaged/
  Restore,         // a key file taken off its name is to be put back: before
                   // each way of putting it back (a link, then a rename)
};

// Hook is called at every point of every operation in this process, on the
// thread that reaches it.
using Hook = int (*)(Point point);

// setFaultHook installs hook (nullptr removes it).
void setFaultHook(Hook hook);

}  // namespace keystore::soft::fault
