// program_streams.h: the program's own standard output and standard error
// (POSIX), kept apart from file descriptors 1 and 2.
//
// A PKCS#11 module runs inside the process and writes to descriptors 1 and
// 2 as it likes. While the bridge calls into one, those two point at a sink
// of the bridge's (keystore/pkcs11/module_output.h), on whatever thread the
// call runs. The program writes its own lines to copies of the two, made
// before anything points them elsewhere and never pointed elsewhere
// themselves: so the program's output never lands in a module's capture,
// whichever thread writes it while whichever thread calls a module.
#pragma once

#include <fcntl.h>

namespace base {

// programStreamFd gives the program's copy of descriptor 1 or 2, made at the
// first call of the process (close-on-exec, above 2); -1 for a stream that
// was closed then, to which every write fails as it would have. Safe from
// any thread; the first call must come before any capture points the two
// elsewhere, which the capture's own first call sees to.
//
// A supervisor (supervisor/), which calls no module, writes to 1 and 2
// themselves: usePlainStreams makes it so before the first call.
inline bool& plainStreams() {
  static bool plain = false;
  return plain;
}
inline void usePlainStreams() { plainStreams() = true; }

inline int programStreamFd(int stream) {
  if (plainStreams()) return stream == 1 ? 1 : 2;
  static const int copies[2] = {fcntl(1, F_DUPFD_CLOEXEC, 3), fcntl(2, F_DUPFD_CLOEXEC, 3)};
  return stream == 1 ? copies[0] : copies[1];
}

}  // namespace base
