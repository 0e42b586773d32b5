/*
 * Runs the fixture script to bring tokens up and down, and learns about them from the files it
 * leaves in the directory: the constructor loads the environment once, while module path, label
 * and PIN are read afresh at each call. Those values feed the URIs and the pkcs11-tool command
 * lines, whose text output is cut into lines and filtered for serials and objects.
 */
#include "token_support.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "process_support.h"

namespace tokens {

Tokens::Tokens(const std::string& directory, const std::vector<std::string>& which) : directory_(directory) {
  std::vector<std::string> argv{"bash", VARNOK_TOKEN_FIXTURE, "up", directory_};
  argv.insert(argv.end(), which.begin(), which.end());
  const testing_support::Ran up = testing_support::runProgram(argv);
  if (up.status != 0) {
    // The destructor does not run for an object whose constructor throws, so whatever came up
    // before the failure has to be taken down here.
    testing_support::runProgram({"bash", VARNOK_TOKEN_FIXTURE, "down", directory_});
    throw std::runtime_error("the tokens did not come up: " + up.output);
  }
  std::istringstream lines(read("env"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) environment_.push_back(line);
  }
}

Tokens::~Tokens() { testing_support::runProgram({"bash", VARNOK_TOKEN_FIXTURE, "down", directory_}); }

// A file that cannot be opened gives an empty string, not an error. All trailing newlines go,
// since a label or PIN must match exactly; other whitespace stays.
std::string Tokens::read(const std::string& file) const {
  std::ifstream in(directory_ + "/" + file);
  std::stringstream text;
  text << in.rdbuf();
  std::string value = text.str();
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

std::string Tokens::modulePath(const std::string& token) const { return read(token + ".module"); }
std::string Tokens::label(const std::string& token) const { return read(token + ".label"); }
std::string Tokens::pin(const std::string& token) const { return read(token + ".pin"); }

std::string Tokens::uri(const std::string& token, const std::string& query) const {
  // The query is appended as it stands, so the caller encodes whatever needs it.
  return "pkcs11:token=" + percentEncoded(label(token)) + "?module-path=" + percentEncoded(modulePath(token), true) +
         (query.empty() ? "" : "&" + query);
}

namespace {

std::vector<std::string> pkcs11Tool(const Tokens& t, const std::string& token, std::vector<std::string> more) {
  std::vector<std::string> argv{"pkcs11-tool", "--module", t.modulePath(token)};
  argv.insert(argv.end(), more.begin(), more.end());
  std::vector<std::string> environment = t.environment();
  environment.push_back("HOME=" + t.directory());
  const testing_support::Ran ran = testing_support::runProgram(argv, environment);
  if (ran.status != 0) throw std::runtime_error("pkcs11-tool failed: " + ran.output);
  std::vector<std::string> lines;
  std::istringstream in(ran.output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

std::vector<std::string> Tokens::serials(const std::string& token) const {
  std::vector<std::string> found;
  for (const std::string& line : pkcs11Tool(*this, token, {"--list-token-slots"})) {
    const std::size_t at = line.find("serial num");
    if (at == std::string::npos) continue;
    // The colon is sought from the field's name onwards: "serial num : 12ab" leaves " 12ab", then
    // "12ab". An empty serial still takes its place in the list.
    std::string serial = line.substr(line.find(':', at) + 1);
    serial.erase(0, serial.find_first_not_of(' '));
    found.push_back(serial);
  }
  return found;
}

std::vector<std::string> Tokens::tool(const std::string& token, const std::vector<std::string>& more) const {
  std::vector<std::string> args{"--token-label", label(token), "--login", "--pin", pin(token)};
  args.insert(args.end(), more.begin(), more.end());
  return pkcs11Tool(*this, token, args);
}

std::vector<std::string> Tokens::objects(const std::string& token) const {
  std::vector<std::string> found;
  for (const std::string& line :
       pkcs11Tool(*this, token, {"--token-label", label(token), "--login", "--pin", pin(token), "--list-objects"})) {
    for (const char* kind : {"Private Key Object", "Public Key Object", "Data object", "Secret Key Object",
                             "Certificate Object"}) {
      // Only a line that starts with a kind counts, which leaves out the indented attribute lines
      // below each object. No kind is a prefix of another, so a line is added at most once.
      if (line.rfind(kind, 0) == 0) found.push_back(line);
    }
  }
  return found;
}

std::string Tokens::registryEnvironment(const std::vector<std::pair<std::string, std::string>>& modules) const {
  const std::string registry = directory_ + "/registry";
  // The results are ignored, so a directory that exists already is fine. A second call adds to the
  // same registry: earlier modules stay, and one of the same name is overwritten.
  mkdir(registry.c_str(), 0700);
  mkdir((registry + "/modules").c_str(), 0700);
  for (const auto& [name, path] : modules) {
    std::ofstream(registry + "/modules/" + name + ".module") << "module: " << path << "\n";
  }
  return "VARNOK_PKCS11_REGISTRY=" + registry;
}

std::string percentEncoded(const std::string& value, bool keepSlash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: as a negative char, 0xC3 would index kHex out of range. Here it
  // gives "%C3", and a space (0x20) gives "%20".
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace tokens
