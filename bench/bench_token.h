// bench_token.h: a SoftHSM2 (or TPM) token for a benchmark, brought up by
// scripts/token_fixture.sh in a directory of its own under
// $VARNOK_BENCH_DIR, else $TMPDIR, else /tmp, and removed again.
#pragma once

#include <string>

namespace bench {

struct BenchToken {
  std::string kind = "softhsm";  // the fixture's name of the token: softhsm or tpm
  std::string directory;  // the benchmark's own, removed by down
  std::string label;      // the token's label
  std::string module;     // the module's path
  std::string pin;        // the user PIN
  std::string pinFile;    // the file that holds it

  // up brings the token up and exports the environment that reaches it,
  // with an empty PKCS#11 registry of the token's own for the seam: false
  // when it could not.
  bool up();
  // down stops what up started and removes the directory.
  void down();
  // uri is the seam's provider name of the token: its module by path, the
  // PIN from its file.
  std::string uri() const;
};

}  // namespace bench
