// disk_fault.h: the fault points of the key file writer, for tests only.
//
// Only a build of disk_store.cpp with VARNOK_FAULT_POINTS defined has them;
// the shipped library has neither the points nor these functions, so a
// program that calls setFaultHook against it does not link.
#pragma once

namespace keystore::soft::fault {

// WriteStep names the moments of an atomic key file write, each reached just
// after the step it names is done.
enum class WriteStep {
  TempCreated,  // the temporary file exists, empty
  Written,      // the whole file is written, not yet flushed
  Flushed,      // the temporary file is flushed to disk and closed
  Linked,       // the key file is in place (linked, renamed or exchanged)
  DirFlushed,   // the directory is flushed; only cleanup remains
};

// Hook is called at every step of every write in this process.
using Hook = void (*)(WriteStep step);

// setFaultHook installs hook (nullptr removes it).
void setFaultHook(Hook hook);

}  // namespace keystore::soft::fault
