// The built oxl-encoder's command line: --help and --version answer at once,
// any other argument is refused with exit status 2 before anything starts,
// and the man page renders cleanly and names the same settings as --help.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so callers that need content have to
// check for it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An unset or empty OXL_BUILD_DIR means the current directory.
std::string buildDir() {
  const char* d = std::getenv("OXL_BUILD_DIR");
  return d != nullptr && *d != '\0' ? d : ".";
}

// Owns a fresh directory under /tmp and removes it with its contents at the end of the scope. When
// mkdtemp fails path() is empty, which each test asserts against before using it.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/cli_test.XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~Scratch() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Ran {
  int status = -1;  // exit status, 128 + signal, or -1 when it did not start
  bool hung = false;
  std::string out, err;
};

// Runs argv (looked up in PATH) with `env` changed, its standard input a pipe
// kept open, so that a program that reads it waits, and its output in files.
// Past `limit` the program is killed and counted as hung.
Ran runProgram(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env,
               const std::string& dir, std::chrono::seconds limit = 60s) {
  Ran r;
  std::vector<std::string> envs;
  // Inherited variables that `env` also sets are left out here, so the child sees one entry for
  // each of them, with the new value.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // These arrays only borrow the strings' characters. envs must be complete before its pointers
  // are taken, because growing it could move the strings.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  int in[2];
  // Close-on-exec keeps the child from inheriting the write end. Its standard input survives
  // because dup2 clears the flag on the copy.
  if (::pipe2(in, O_CLOEXEC) != 0) return r;
  const std::string out_path = dir + "/stdout", err_path = dir + "/stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  // posix_spawnp returns the error number itself, so rc goes to strerror, not errno. A name with a
  // slash in it is run as a path, without a search.
  int rc =
      posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    r.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    return r;
  }
  // waitpid gives 0 while the child still runs, so this polls every 10 ms until it exits or the
  // deadline passes. After a kill the second, blocking waitpid reaps the child and fills ws.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int ws = 0;
  while (::waitpid(pid, &ws, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      r.hung = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ws, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::close(in[1]);
  // An exit with status 2 gives 2; a kill by SIGKILL, signal 9, gives 128 + 9 = 137.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = ReadFile(out_path);
  r.err = ReadFile(err_path);
  return r;
}

// A directory that cannot be opened counts as not empty, so the expectation fails instead of
// passing unseen.
bool isEmptyDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  size_t entries = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      ++entries;
    }
  }
  ::closedir(d);
  return entries == 0;
}

// --- Arguments ---------------------------------------------------------------

TEST(CommandLine, AnswersOrRefusesWithoutStartingAnything) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out_has;  // empty: nothing on standard output
    std::string err_has;               // empty: nothing on standard error
  };
  const std::string version = std::string("oxl-encoder ") + OXL_VERSION + "\n";
  // The options work only alone and in exact case; "-" and an empty argument are refused too.
  // After a valid first option it is the second argument that gets named. A newline inside an
  // argument is shown as '?', which keeps the message on one line.
  const Case cases[] = {
      {{"--help"},
       0,
       {"Usage: oxl-encoder", "standard input", "standard output",
        "Environment:", "OXL_BROWSER_WS_URL",
        "Exit status:", "oxl-encoder > out.webm"},
       ""},
      {{"--version"}, 0, {version}, ""},
      {{"-h"}, 2, {}, "unexpected argument \"-h\""},
      {{"--HELP"}, 2, {}, "unexpected argument \"--HELP\""},
      {{"-"}, 2, {}, "unexpected argument \"-\""},
      {{""}, 2, {}, "unexpected argument \"\""},
      {{"--help", "extra"}, 2, {}, "unexpected argument \"extra\""},
      {{"--version", "--help"}, 2, {}, "unexpected argument \"--help\""},
      {{"in.png", "--help"}, 2, {}, "unexpected argument \"in.png\""},
      {{"two\nlines"}, 2, {}, "unexpected argument \"two?lines\""},
  };
  for (const Case& c : cases) {
    std::string what = "oxl-encoder";
    for (const auto& a : c.args) what += " '" + a + "'";
    SCOPED_TRACE(what);
    // Two directories, because runProgram writes its output files and the test its fake browser
    // into work, while tmp has to stay empty.
    Scratch work, tmp;
    ASSERT_FALSE(work.path().empty());
    ASSERT_FALSE(tmp.path().empty());
    // A browser that leaves a mark if anything starts it.
    const std::string browser = work.path() + "/browser";
    const std::string mark = work.path() + "/started";
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it is made executable and could be run.
    std::ofstream(browser) << "#!/bin/sh\ntouch '" << mark
                           << "'\nexec sleep 30\n";
    ASSERT_EQ(::chmod(browser.c_str(), 0755), 0);

    std::vector<std::string> argv = {buildDir() + "/oxl-encoder"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Ran r = runProgram(argv, {{"VANTOR_PATH", browser}, {"TMPDIR", tmp.path()}},
                       work.path());
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out_has.empty()) {
      EXPECT_EQ(r.out, "");
    }
    for (const auto& s : c.out_has) {
      EXPECT_NE(r.out.find(s), std::string::npos) << s << " not in:\n" << r.out;
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("oxl-encoder --help"), std::string::npos) << r.err;
      // One newline in all, and that one at the end: the message is a single finished line.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(r.err.back(), '\n');
    }
    // The mark exists only if the script ran, so failing to open it is the good outcome.
    EXPECT_FALSE(std::ifstream(mark).good()) << "a browser was started";
    EXPECT_TRUE(isEmptyDir(tmp.path())) << "something was made in TMPDIR";
  }
}

// --- Man page ---------------------------------------------------------------

// OXL_MAN_PAGE: the page's path in the source tree.
std::string manPage() { return OXL_MAN_PAGE; }

TEST(manPage, RendersWithoutWarnings) {
  Scratch work;
  ASSERT_FALSE(work.path().empty());
  // -z suppresses the formatted output and -ww turns on all warnings, so what is left on standard
  // error is complaints about the page.
  Ran r =
      runProgram({"groff", "-man", "-ww", "-z", manPage()}, {}, work.path());
  // Status -1 means groff could not be started, which is told apart from groff rejecting the page.
  ASSERT_NE(r.status, -1) << r.err << " (groff is in Debian's groff-base)";
  EXPECT_EQ(r.status, 0) << r.err;
  // groff can warn and still exit with 0, so the status alone would not show a warning.
  EXPECT_EQ(r.err, "");
}

// The environment variables a text names.
std::set<std::string> Variables(const std::string& text) {
  // A name has to end in a capital letter: a bare prefix such as "OXL_" is no match, and an
  // underscore at the end is left off.
  static const std::regex name("(OXL|VANTOR|KELVOR)_[A-Z_]*[A-Z]|TMPDIR");
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name);
       it != std::sregex_iterator(); ++it) {
    found.insert(it->str());
  }
  return found;
}

// Sets are compared, so neither order nor repetition matters, and a variable missing from either
// text fails the test.
TEST(manPage, NamesTheVariablesOfHelp) {
  Scratch work;
  ASSERT_FALSE(work.path().empty());
  Ran help =
      runProgram({buildDir() + "/oxl-encoder", "--help"}, {}, work.path());
  ASSERT_EQ(help.status, 0) << help.err;
  const std::string page = ReadFile(manPage());
  ASSERT_FALSE(page.empty()) << manPage();
  const std::set<std::string> in_help = Variables(help.out);
  // A lower bound, so that two texts in which the pattern finds little or nothing cannot pass by
  // being equally empty.
  EXPECT_GE(in_help.size(), 8u) << help.out;
  EXPECT_EQ(Variables(page), in_help);
}

}  // namespace
