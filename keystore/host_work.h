// host_work.h: work that a backend did on the host in place of the
// provider's own code, for a caller that must tell whose code answered.
//
// A PKCS#11 token that lacks a padding (OAEP with MGF1 over MD5, which
// PKCS#11 cannot name; OAEP with a hash or a label the token refuses) gets
// it done on the host around the token's raw RSA. The backend notes it
// here; a caller that runs conformance vectors takes the note after each
// call, so that its report says which vectors tested the token's padding and
// which the host's. The note is the calling thread's own; nothing else reads
// it, and the platform's library never writes it.
#pragma once

namespace keystore {

// HostWork flags.
constexpr unsigned kHostOaepPadding = 1u;  // OAEP padded or checked on the host

// hostWorkSlot is the calling thread's notes since it last took them.
inline unsigned& hostWorkSlot() {
  thread_local unsigned work = 0;
  return work;
}

inline void noteHostWork(unsigned work) { hostWorkSlot() |= work; }

// takeHostWork gives the notes made since the last take, and clears them.
inline unsigned takeHostWork() {
  const unsigned work = hostWorkSlot();
  hostWorkSlot() = 0;
  return work;
}

// A caller that judges the provider (the conformance vectors) asks for no
// work on the host in the provider's place: an operation the provider lacks
// is then NTE_NOT_SUPPORTED, with what the provider refused noted
// (provider_answer.h), never done around a raw operation of the provider.
// The ask is the calling thread's own.
inline bool& hostWorkRefusedSlot() {
  thread_local bool refused = false;
  return refused;
}

inline bool hostWorkAllowed() { return !hostWorkRefusedSlot(); }

// NoHostWork refuses host work on the calling thread for its lifetime.
class NoHostWork {
 public:
  NoHostWork() : before_(hostWorkRefusedSlot()) { hostWorkRefusedSlot() = true; }
  ~NoHostWork() { hostWorkRefusedSlot() = before_; }
  NoHostWork(const NoHostWork&) = delete;
  NoHostWork& operator=(const NoHostWork&) = delete;

 private:
  bool before_;
};

}  // namespace keystore
