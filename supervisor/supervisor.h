// supervisor.h: Varnok as two processes. The supervisor (this library) owns
// the console, the signals, the reports of a run that did not finish and the
// exit status; the worker does the run's work and calls the providers in its
// own address space, as fast as a single process would. The supervisor never
// loads a provider.
//
//   - The worker's descriptors 1 and 2 are a pipe that the worker itself
//     drains after each call into a module, so that what a module writes is
//     told with the call it came in (keystore/pkcs11); Varnok's own lines go
//     through a channel of their own (base/worker_channel.h), which the
//     supervisor writes to the real streams in order, answering each write
//     with its outcome. Standard input and the terminal stay the worker's.
//   - The worker publishes the provider call under way on a shared page
//     (base/supervision.h). A call that does not return within the call
//     timeout is a hang; a worker that ends without finishing the run (a
//     module's exit(), a crash, a signal) has died. Either way the
//     supervisor names the call under way and how the worker ended on one
//     line, shows what the module wrote last, deletes what the worker made
//     in a fresh worker (as --cleanup does), writes the reports as cut short
//     and ends with kProviderEndedStatus.
//   - SIGINT, SIGTERM and SIGHUP reach the supervisor, which passes the stop
//     on to the worker: the run winds down as a stop makes it (the test in
//     progress deletes what it made), and a call under way that does not
//     return within kStopGraceSeconds ends the worker. A second signal ends
//     the worker at once. The reports are written either way.
//   - A module of the registry that ends or hangs the worker while the
//     registry is loaded and listed costs that module alone: the run starts
//     again without it, and says so.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace varnok::supervisor {

// The exit status of a run that a provider ended, hung or broke.
constexpr int kProviderEndedStatus = 4;
// The bound of a provider call without --call-timeout: no honest token
// takes that long, an RSA-4096 key generation on a slow smart card
// included.
constexpr unsigned kDefaultCallTimeoutSeconds = 600;
// After a stop, a call under way gets this long to return.
constexpr unsigned kStopGraceSeconds = 3;

struct Work {
  // run does the run in the worker and gives its exit status; a worker
  // started again finds the modules to leave out in
  // base::supervision::leftOutModules().
  std::function<int()> run;
  // cleanUp deletes, in a fresh worker, what a run that did not finish left
  // on the provider of that name (UTF-8), as --cleanup does.
  std::function<int(const std::string& provider)> cleanUp;
};

// supervise runs the work in a worker and gives the program's exit status.
int supervise(const Work& work);

}  // namespace varnok::supervisor
