// token_support.h: real PKCS#11 tokens for a test, brought up in the test's
// own directory by scripts/token_fixture.sh and torn down by their PIDs.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tokens {

// Tokens holds the tokens of one test. The tokens' modules read everything
// from the environment that environment() gives (never the machine's tokens
// or the home directory); each token has a random user PIN of its own.
class Tokens {
 public:
  // Tokens brings up the named tokens ("softhsm", "softhsm=N" for N tokens
  // of one label, "tpm") under directory; it throws when it cannot.
  Tokens(const std::string& directory, const std::vector<std::string>& which);
  ~Tokens();
  Tokens(const Tokens&) = delete;
  Tokens& operator=(const Tokens&) = delete;

  const std::string& directory() const { return directory_; }
  // environment gives the variables that reach the tokens, "NAME=value".
  const std::vector<std::string>& environment() const { return environment_; }

  // Of one kind of token ("softhsm", "tpm"):
  std::string modulePath(const std::string& token) const;
  std::string label(const std::string& token) const;
  std::string pin(const std::string& token) const;
  std::string pinFile(const std::string& token) const { return directory_ + "/" + token + ".pin"; }
  // uri names the token by label and module path, with more query
  // attributes after them ("pin-source=...").
  std::string uri(const std::string& token, const std::string& query = "") const;
  // serials gives the serial numbers of the token's slots, in slot order.
  // It and objects throw when pkcs11-tool fails.
  std::vector<std::string> serials(const std::string& token) const;
  // objects lists, one line each, the objects pkcs11-tool finds on the
  // token once logged in ("Private Key Object; RSA", "Data object ...").
  std::vector<std::string> objects(const std::string& token) const;
  // tool runs pkcs11-tool on the token's module, logged in to the token
  // (its label and user PIN given), with more arguments, and gives its
  // output lines; it throws when pkcs11-tool fails.
  std::vector<std::string> tool(const std::string& token, const std::vector<std::string>& more) const;

  // registryEnvironment writes a p11-kit registry of these modules (name,
  // module path) under the directory and gives the variable that makes a
  // run read it.
  std::string registryEnvironment(const std::vector<std::pair<std::string, std::string>>& modules) const;

 private:
  std::string read(const std::string& file) const;

  std::string directory_;
  std::vector<std::string> environment_;
};

// percentEncoded encodes a URI attribute's value: RFC 3986's unreserved
// characters stay as they are, and "/" too when keepSlash (a query value
// such as a path may hold it, a path attribute may not).
std::string percentEncoded(const std::string& value, bool keepSlash = false);

}  // namespace tokens
