// End-to-end runs of the basic key operations test against a Linux store
// that fails: each kind of store fault answers its own status, whose text is
// the code's meaning; a directory flush that fails, made to fail by strace's
// fault injection, leaves the store as it was.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lines.h"

namespace {

namespace fs = std::filesystem;
using testing_support::kBanner;

const char kSoftware[] = "Microsoft Software Key Storage Provider";
const char kStrace[] = "/usr/bin/strace";
constexpr uid_t kNobody = 65534;

std::string statusLine(const std::string& label, const std::string& result) {
  return testing_support::status(label, result, 1);
}

struct Outcome {
  std::string output;  // standard output and error, in the order written
  int exitStatus = -1;
};

// FaultTest gives each test a fresh directory of its own, removed afterwards.
class FaultTest : public ::testing::Test {
 protected:
  FaultTest() {
    std::string pattern = (fs::temp_directory_path() / "varnok-fault-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::permissions(root_, fs::perms(0755));
    fs::create_directory(home());
  }
  ~FaultTest() override {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(home(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  std::string home() const { return root_ + "/home"; }
  std::string store() const { return home() + "/.local/share/varnok/keys"; }

  // run runs command with exactly the variables of env and no standard
  // input. With unprivileged, a run under root takes the "nobody" user (root
  // ignores file modes), after the home is given to it; the program runs
  // from a copy in this test's directory, since the build tree may lie in a
  // directory that only its owner can enter.
  Outcome run(std::vector<std::string> command, const std::vector<std::string>& env, bool unprivileged = false) {
    const std::string outputPath = root_ + "/output";
    if (unprivileged && ::geteuid() == 0) {
      if (command[0] == VARNOK_BINARY) {
        const std::string copy = root_ + "/Varnok";
        fs::copy_file(VARNOK_BINARY, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms(0755));
        command[0] = copy;
      }
      for (const auto& e : fs::recursive_directory_iterator(home())) {
        if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) throw std::runtime_error("chown failed");
      }
      if (::chown(home().c_str(), kNobody, kNobody) != 0) throw std::runtime_error("chown failed");
    }
    std::vector<char*> argv;
    for (std::string& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy(env);
    std::vector<char*> envp;
    for (std::string& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
      if (unprivileged && ::geteuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
        ::_exit(125);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    Outcome result;
    int status = 0;
    ::waitpid(child, &status, 0);
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(outputPath, std::ios::binary);
    result.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return result;
  }

  std::vector<std::string> homeEnvironment() const { return {"HOME=" + home(), "PATH=/usr/bin:/bin", "LC_ALL=C"}; }

  // everythingInTheStore lists every entry under the store directory.
  std::vector<std::string> everythingInTheStore() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(store(), ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      names.push_back(it->path().lexically_relative(store()).string());
    }
    return names;
  }

  // straceWorks: strace is installed and may trace here (a container may
  // forbid ptrace).
  bool straceWorks() {
    if (::access(kStrace, X_OK) != 0) return false;
    return run({kStrace, "-qq", "-o", "/dev/null", "/bin/true"}, homeEnvironment()).exitStatus == 0;
  }

  // runFailingFsync runs the basic key operations test under strace, which
  // makes the which-th fsync(2) of the run fail with EIO. A sanitizer build's
  // leak check cannot work under ptrace, so it is off for these runs.
  Outcome runFailingFsync(int which) {
    std::vector<std::string> env = homeEnvironment();
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    return run({kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                "inject=fsync:error=EIO:when=" + std::to_string(which), VARNOK_BINARY, "-basicKey", "-r", kSoftware},
               env);
  }

  std::string root_;
};

// The basic key operations test ends at its first call, whose status says
// what kept the store from being used.
std::string failedCreation(const std::string& result) {
  return std::string(kBanner) + "\nTEST - Basic key operations:\n" +
         statusLine("NCryptCreatePersistedKey(RSA)", result) + "DONE\n\nI: Application is done.\n";
}

// One kind of store fault each, with the status and text it answers.
struct FaultCase {
  const char* what;
  bool unprivileged;
  bool withHome;  // HOME set
  std::function<void(const std::string& home, const std::string& store)> make;
  const char* result;
};

const FaultCase kFaultCases[] = {
    {"neither HOME nor XDG_DATA_HOME: no place for the store", false, false, [](auto&, auto&) {},
     " 0x80090011 (The object was not found.)"},
    {"a home the user cannot write", true, true,
     [](auto& home, auto&) { fs::permissions(home, fs::perms(0500)); }, " 0x80090010 (Access denied.)"},
    {"a store directory the user cannot read", true, true,
     [](auto&, auto& store) {
       fs::create_directories(store);
       fs::permissions(store, fs::perms(0300));
     },
     " 0x80090010 (Access denied.)"},
    {"a store directory that others can write", false, true,
     [](auto&, auto& store) {
       fs::create_directories(store);
       fs::permissions(store, fs::perms(0777));
     },
     " 0x80090010 (Access denied.)"},
    {"a store path through a regular file", false, true,
     [](auto& home, auto&) { std::ofstream(home + "/.local") << "not a directory"; }, " 0x80090010 (Access denied.)"},
};

TEST_F(FaultTest, EachKindOfStoreFaultHasItsStatusAndItsText) {
  for (const FaultCase& c : kFaultCases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home());
    fs::create_directory(home());
    c.make(home(), store());
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "LC_ALL=C"};
    if (c.withHome) env.push_back("HOME=" + home());
    const Outcome r = run({VARNOK_BINARY, "-basicKey", "-r", kSoftware}, env, c.unprivileged);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.output, failedCreation(c.result));
  }
}

// The second fsync(2) of the run is the directory's, just after the new key
// file was linked into place: the finalization fails, and the key is not
// stored, so the test's open finds none and the next run starts afresh.
TEST_F(FaultTest, AFinalizationWhoseDirectoryFlushFailsLeavesNothing) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  const Outcome r = runFailingFsync(2);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.output, std::string(kBanner) + "\nTEST - Basic key operations:\n" +
                          statusLine("NCryptCreatePersistedKey(RSA)", " OK") +
                          statusLine("NCryptSetProperty(Version = 3.51)", " OK") +
                          statusLine("NCryptFinalizeKey()", " 0x80090020") +
                          statusLine("NCryptGetProperty(Version)", " OK") + "  I: Version = v3.51\n" +
                          statusLine("NCryptFreeObject()", " OK") +
                          statusLine("NCryptOpenKey()", " 0x80090016 (No key of that name is stored.)") +
                          "DONE\n\nI: Application is done.\n");
  EXPECT_EQ(everythingInTheStore(), std::vector<std::string>{});
  const Outcome again = run({VARNOK_BINARY, "-basicKey", kSoftware}, homeEnvironment());
  EXPECT_NE(again.output.find(statusLine("NCryptDeleteKey()", " OK")), std::string::npos) << again.output;
  EXPECT_EQ(everythingInTheStore(), std::vector<std::string>{});
}

// The third fsync(2) is the directory's after the deletion took the key file
// off its name: the deletion fails, and the key is still stored, as the next
// run's listing shows.
TEST_F(FaultTest, ADeletionWhoseDirectoryFlushFailsLeavesTheKey) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  const Outcome r = runFailingFsync(3);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_NE(r.output.find(statusLine("NCryptDeleteKey()", " 0x80090020 (The provider failed with an internal error.)")),
            std::string::npos)
      << r.output;
  const Outcome listing = run({VARNOK_BINARY, "-listKey", kSoftware}, homeEnvironment());
  EXPECT_EQ(listing.output,
            std::string(kBanner) + "\nLIST - Cryptographic keys:\n +TEST_RSA (RSA)\n\nI: Application is done.\n");
  EXPECT_EQ(everythingInTheStore().size(), 1u);  // the key file, and no temporary one
}

}  // namespace
