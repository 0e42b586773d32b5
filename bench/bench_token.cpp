/*
 * Brings a throwaway token up by running the fixture script through bash, then reads back the
 * small text files found under the directory's tokens folder. up must come first, since it fills
 * the fields that uri and down use. It also changes the environment of the whole process, which
 * down does not restore.
 */
#include "bench_token.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace bench {
namespace {

// A file that cannot be opened reads as an empty string, which up relies on to detect a missing
// module or PIN.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string value = text.str();
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

bool runFixture(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"bash", VARNOK_TOKEN_FIXTURE};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers reach into argv's strings, so argv must not change from here until execvp.
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    execvp("bash", pointers.data());
    // Exits without running the parent's exit handlers or flushing its copied stdio buffers.
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool BenchToken::up() {
  const char* root = std::getenv("VARNOK_BENCH_DIR");
  if (root == nullptr || *root == 0) root = std::getenv("TMPDIR");
  if (root == nullptr || *root == 0) root = "/tmp";
  std::string pattern = std::string(root) + "/varnok-pkcs11-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return false;
  // mkdtemp has filled in the X's in place. From here on, a failed up still leaves a directory for
  // down to remove.
  directory = pattern;
  if (!runFixture({"up", directory + "/tokens", kind})) return false;
  module = readText(directory + "/tokens/" + kind + ".module");
  label = readText(directory + "/tokens/" + kind + ".label");
  pinFile = directory + "/tokens/" + kind + ".pin";
  pin = readText(pinFile);
  std::istringstream environment(readText(directory + "/tokens/env"));
  for (std::string line; std::getline(environment, line);) {
    // Splits at the first equals sign: A=b=c sets A to b=c.
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    setenv(line.substr(0, equals).c_str(), line.substr(equals + 1).c_str(), 1);
  }
  setenv("VARNOK_PKCS11_REGISTRY", (directory + "/no-registry").c_str(), 1);
  return !module.empty() && !pin.empty();
}

void BenchToken::down() {
  if (directory.empty()) return;
  runFixture({"down", directory + "/tokens"});
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  // Makes a second down do nothing.
  directory.clear();
}

std::string BenchToken::uri() const {
  std::string name;
  for (char c : label) name += c == ' ' ? std::string("%20") : std::string(1, c);
  return "pkcs11:token=" + name + "?module-path=" + module + "&pin-source=" + pinFile;
}

}  // namespace bench
