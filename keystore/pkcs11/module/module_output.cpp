#include "module/module_output.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "module/module_identity.h"
#include "module/trace_line.h"
#include "module_messages.h"
#include "worker_channel.h"

namespace keystore::pkcs11 {
namespace {

// A thread within an operation of its own (OutputHold) leaves what was
// written between its calls to the call that ends next.
thread_local int tHolds = 0;

// flushStreams flushes the C streams that hold anything, so that a
// module's stdio output reaches the pipe; an empty stream costs no lock.
void flushStreams() {
  if (__fpending(stdout) > 0) std::fflush(stdout);
  if (__fpending(stderr) > 0) std::fflush(stderr);
}

// betweenCalls drains what was written while no call of this thread was
// under way, and hands it on as such.
void betweenCalls(ModuleIdentity& module) {
  std::string text;
  std::uint64_t dropped = 0;
  drainModuleOutput(text, dropped);
  if (!text.empty()) deliverModuleOutput(module, nullptr, text, dropped != 0, dropped);
}

}  // namespace

std::uint32_t publishedNameOf(ModuleIdentity& module) {
  std::uint32_t id = module.publishedName.load(std::memory_order_relaxed);
  if (id == 0) {
    id = base::supervision::nameId(module.name.c_str());
    module.publishedName.store(id, std::memory_order_relaxed);
  }
  return id;
}

void drainModuleOutput(std::string& text, std::uint64_t& dropped) {
  text.clear();
  dropped = 0;
  const int fd = base::supervision::worker().moduleOutput;
  if (fd < 0) return;
  flushStreams();
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    const std::size_t size = static_cast<std::size_t>(got);
    const std::size_t room = kMaxModuleMessage - text.size();
    const std::size_t kept = size < room ? size : room;
    text.append(buffer, kept);
    dropped += size - kept;
  }
}

OutputCapture::OutputCapture(ModuleIdentity& module, const char* function)
    : module_(module),
      function_(function),
      forksBefore_(base::supervision::worker().forksMade.load(std::memory_order_relaxed)),
      published_(base::supervision::nameId(function), publishedNameOf(module)) {
  if (tHolds == 0) betweenCalls(module);
}

OutputCapture::~OutputCapture() {
  std::string dropped;
  bool truncated = false;
  finish(dropped, truncated);
}

void OutputCapture::finish(std::string& text, bool& truncated) {
  text.clear();
  truncated = false;
  if (finished_) return;
  finished_ = true;
  // A copy that a fork in this call made of the worker goes no further.
  if (base::supervision::worker().forked.load(std::memory_order_relaxed)) base::supervision::endForkedCopy();
  // The worker, when the module forked in the call, waits to hear whether
  // the copy came back too.
  base::supervision::awaitCopies(forksBefore_);
  drainModuleOutput(text, dropped_);
  truncated = dropped_ != 0;
}

OutputHold::OutputHold(ModuleIdentity& module) {
  if (tHolds++ == 0) betweenCalls(module);
}

OutputHold::~OutputHold() { --tHolds; }

void deliverModuleOutput(ModuleIdentity& module, const char* function, const std::string& text, bool truncated,
                         std::uint64_t dropped) {
  traceModuleOutput(module.name, function, text, truncated, dropped);
  const ModuleMessageSink target = moduleMessageSinkSlot().load();
  if (target == nullptr) return;
  ModuleMessage message;
  message.kind = ModuleMessage::Kind::Output;
  message.module = module.name.c_str();
  message.function = function != nullptr ? function : "";
  message.betweenCalls = function == nullptr;
  message.text = text.data();
  message.size = text.size();
  message.truncated = truncated;
  message.dropped = dropped;
  message.ofOpenProvider = module.inUse.load() > 0;
  target(message);
}

}  // namespace keystore::pkcs11
