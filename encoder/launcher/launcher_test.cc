/*
 * Runs launchPrivateHeadlessVantor() against shell scripts that stand in for the browser, and
 * compares what they recorded with what the launch promises. The fixture points TMPDIR and
 * VANTOR_PATH into a temporary root, fakeBrowser() writes a script there, the launch starts it,
 * and the script leaves its pid and arguments in out_ before it answers on the DevTools pipe. The
 * tests then read those files, the returned connection and the process state. Other tests call the
 * path helpers directly. The environment and the working directory belong to the whole process, so
 * these tests cannot share one process at the same time, and the variables must be set before the
 * launch.
 */
#include "encoder/launcher/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/task/signal.h"
#include "encoder/launcher/launcher_files.h"
#include "gtest/gtest.h"

namespace encoder {
namespace {

using launcher_internal::checkProfileDir;
using launcher_internal::cleanPath;
using launcher_internal::profileDir;
using launcher_internal::removeAll;

constexpr char kProfileName[] = "oxl_encoder_vantor_profile";

// A file that cannot be opened reads as "", the same as an empty one. processGone() and
// recordedPid() rely on this instead of checking for the file first.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A failed ASSERT leaves just this function, which is why it returns void; the caller goes on.
void writeFile(const std::string& path, const std::string& content,
               mode_t mode = 0644) {
  {
    // The inner block closes the stream before anything else happens: the content is flushed, and
    // no write descriptor is left that would make exec fail with "Text file busy".
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // chmod sets the exact mode; a mode passed at creation would be cut by the umask.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// lstat looks at the name itself, so a symbolic link counts as existing even when its target does
// not.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// True once `pid` has exited (gone, or a zombie nobody reaped yet).
bool processGone(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The command name stands in parentheses and may itself hold blanks or a ')', so the last ')' is
  // the one that ends it. In "12 (a) b) Z 1" that is index 8, and the state letter is at index 10.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() &&
         stat[paren + 2] == 'Z';
}

// Polls /proc because waitpid works only on direct children, and the browsers' helpers are not
// ours. The state is looked at before the deadline, so a process already gone gives true at once.
bool waitGone(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!processGone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Sets or unsets variables for one test and puts them back afterwards.
class ScopedEnv {
 public:
  // An empty optional means the variable was unset. It is removed again rather than set to "",
  // since the lookup tests treat unset and empty as separate cases.
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, std::optional<std::string> value) {
    // Only the first Set() of a name saves the old value. A test that sets VANTOR_PATH in a loop
    // therefore still gets back the value from before the loop.
    if (!saved_.count(name)) {
      // The text is copied into a string, because a later setenv may overwrite or move what getenv
      // points at.
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The stand-in's side of the pipe, which carries CBOR: answers each call
// read from standard input with {"product": NAME} on standard output, until
// the input ends. With --record-first PATH it writes the first call there
// as JSON, with --delay-first S it answers that one S seconds late.
constexpr char kAnswerPy[] = R"PY(import json, struct, sys, time
name, args = sys.argv[1], sys.argv[2:]
first = args[args.index('--record-first') + 1] if '--record-first' in args else None
delay = float(args[args.index('--delay-first') + 1]) if '--delay-first' in args else 0
inp, out = sys.stdin.buffer, sys.stdout.buffer

def item(b, i):
    ib = b[i]; major, info = ib >> 5, ib & 31; i += 1
    if ib == 0xd8:  # an envelope: tag 24, a byte string with 4-byte length
        return item(b, i + 6)
    if ib in (0xf4, 0xf5, 0xf6): return {0xf4: False, 0xf5: True, 0xf6: None}[ib], i
    if info == 31: n = None
    elif info < 24: n = info
    else:
        k = 1 << (info - 24); n = int.from_bytes(b[i:i + k], 'big'); i += k
    if major == 0: return n, i
    if major == 3: return b[i:i + n].decode(), i + n
    if major in (4, 5):
        vals = []
        while b[i] != 0xff:
            v, i = item(b, i); vals.append(v)
        vals = vals if major == 4 else dict(zip(vals[::2], vals[1::2]))
        return vals, i + 1
    raise ValueError(hex(ib))

def text(s):
    s = s.encode()
    return (bytes([0x60 | len(s)]) if len(s) < 24 else bytes([0x78, len(s)])) + s

def envelope(body):
    body = b'\xbf' + body + b'\xff'
    return b'\xd8\x18\x5a' + struct.pack('>I', len(body)) + body

while True:
    head = inp.read(7)
    if len(head) < 7: break
    msg, _ = item(head + inp.read(struct.unpack('>I', head[3:])[0]), 0)
    if first:
        with open(first, 'w') as f: f.write(json.dumps(msg, separators=(',', ':')))
        first = None
        time.sleep(delay)
    out.write(envelope(text('id') + bytes([0x1a]) + struct.pack('>I', msg['id']) +
                       text('result') + envelope(text('product') + text(name))))
    out.flush()
)PY";

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/launcher_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    char cwd[4096];
    // Kept because some tests change into the root, which TearDown() must leave before it removes
    // it.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    out_ = root_ + "/out";
    ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
    // Not there yet: the launch creates the missing parents.
    tmp_ = root_ + "/tmp/nested";
    env_.Set("TMPDIR", tmp_);
    // A value from the surrounding environment would otherwise decide which browser is started.
    env_.Set("VANTOR_PATH", std::nullopt);
  }

  void TearDown() override {
    ASSERT_EQ(::chdir(old_cwd_.c_str()), 0);
    removeAll(root_);
  }

  // The profile directory numbered `n`, as the launcher names it.
  std::string profile(int n = 1) const {
    // The first profile has no number in its name: 1 gives the bare name, 2 gives the name
    // followed by "-2".
    std::string dir = tmp_ + "/" + kProfileName;
    return n > 1 ? dir + "-" + std::to_string(n) : dir;
  }

  // Holds profile `n`'s lock as another launch would; flock conflicts
  // between descriptions opened separately, also within one process.
  launcher_internal::UniqueFd holdProfile(int n) {
    // The launch may not have run yet, so the parent directory may still be missing here.
    std::string cmd = "mkdir -p '" + tmp_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    // The lock file lies beside the profile directory, not inside it.
    std::string lock = profile(n) + ".lock";
    launcher_internal::UniqueFd fd(
        ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd.Valid()) << lock;
    // LOCK_NB makes a number that is already held a test failure instead of a hang. The lock lasts
    // as long as the returned descriptor, so the caller must keep it in a variable.
    EXPECT_EQ(::flock(fd.Get(), LOCK_EX | LOCK_NB), 0) << lock;
    return fd;
  }

  // A stand-in browser: records its pid, arguments and surroundings in out_,
  // then runs `body` with $profile set to its --user-data-dir.
  std::string fakeBrowser(const std::string& body,
                          const std::string& name = "fake-vantor") {
    std::string dir = root_ + "/bin";
    ::mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    // The pid is written to a second file and then renamed, so a reader finds either no pid or a
    // whole one. $$ is the shell's own pid and stays the same when the body ends in exec, so it
    // equals the pid the launch returns. Arguments are recorded one per line.
    writeFile(
        path,
        "#!/bin/bash\n"
        "out='" +
            out_ +
            "'\n"
            "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) "
            "profile=\"${a#--user-data-dir=}\";; esac; done\n"
            "echo $$ > \"$out/pid.tmp\" && mv \"$out/pid.tmp\" \"$out/pid\"\n"
            "printf '%s\\n' \"$@\" > \"$out/args\"\n"
            "answer='" +
            dir + "/answer.py'\n" + body + "\n",
        0755);
    // Needs no execute bit, as the bodies hand it to python3 as an argument.
    writeFile(dir + "/answer.py", kAnswerPy, 0644);
    return path;
  }

  // A missing or empty record gives 0, which no process started here can have; callers check for a
  // pid above 0 where it matters.
  pid_t recordedPid() const {
    return std::atoi(readFile(out_ + "/pid").c_str());
  }

  std::string root_, old_cwd_, out_, tmp_;
  // Destroyed with the fixture, after TearDown() has run, so the variables hold through the whole
  // test.
  ScopedEnv env_;
};

// Leaves a mark in its profile, then answers each call on its pipe (fd 3
// in, fd 4 out) with its profile's name as its product, until the pipe
// ends.
constexpr char kAnswerAndStay[] = R"SH(: > "$profile/browser-was-here"
/usr/bin/python3 "$answer" "${profile##*/}" <&3 >&4
exec sleep 1000)SH";

// What the launched browser's connection says it is.
std::string productOf(const LaunchedBrowser& b) {
  // Makes a full round trip over the pipe. An error is returned as text, so a failed comparison
  // shows its reason.
  auto v = b.browser->Client->Browser.GetVersion(base::Context::Background());
  return v.ok() ? v->product : "error: " + v.error().text();
}

// --- executable lookup ------------------------------------------------------

TEST_F(LauncherTest, ExecutableLookup) {
  auto mk = [&](const std::string& rel, mode_t mode) {
    std::string path = root_ + "/" + rel;
    std::string dir = path.substr(0, path.rfind('/'));
    std::string cmd = "mkdir -p '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    writeFile(path, "#!/bin/sh\n", mode);
  };
  mk("a/kelvor-vantor-beta", 0755);
  mk("b/kelvor-vantor", 0755);
  mk("b/vantoria", 0755);
  mk("c/kelvor-vantor", 0644);  // not executable
  ASSERT_EQ(::mkdir((root_ + "/d").c_str(), 0755), 0);
  // A directory has execute bits too, so only a check of the file type can pass over this one.
  ASSERT_EQ(::mkdir((root_ + "/d/kelvor-vantor").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root_ + "/e").c_str(), 0755), 0);
  // The target is relative to the link's own directory and leads to the executable in b.
  ASSERT_EQ(::symlink("../b/kelvor-vantor",
                      (root_ + "/e/kelvor-vantor-stable").c_str()),
            0);
  // Bait for PATH entries that are empty, "." or relative. By the cases below, a name met first in
  // such an entry is given up altogether: with ":@/b" even b/kelvor-vantor is not taken, and the
  // search goes on to a later name, vantoria.
  mk("cwd/kelvor-vantor", 0755);
  mk("cwd/rel/vantoria-browser", 0755);
  mk("cwd/rel/chromium", 0755);
  mk("f/chromium", 0755);
  mk("f/chromium-browser", 0755);
  mk("g/chromium-browser", 0755);
  mk("h/chromium", 0644);  // not executable
  ASSERT_EQ(::chdir((root_ + "/cwd").c_str()), 0);

  // The machine's own files decide the last steps: /usr/bin/kelvor-vantor
  // comes before any chromium, /usr/bin/chromium before the bare name.
  const bool has_kelvor = exists("/usr/bin/kelvor-vantor");
  const std::string fallback = has_kelvor ? "/usr/bin/kelvor-vantor"
                               : exists("/usr/bin/chromium")
                                   ? "/usr/bin/chromium"
                                   : "kelvor-vantor";
  // Where the machine has /usr/bin/kelvor-vantor, it wins over a chromium found in PATH, so the
  // chromium cases must expect it there.
  auto chromium = [&](std::string want) {
    return has_kelvor ? std::string("/usr/bin/kelvor-vantor") : want;
  };
  struct Case {
    const char* what;
    std::optional<std::string> vantor_path;
    std::optional<std::string> path;  // "@" stands for the test root
    std::string want;
  };
  // One name is looked for in all directories before the next name is tried. With "@/a:@/b", a
  // holds just the beta, yet the result is b/kelvor-vantor, although a comes first.
  const Case cases[] = {
      {"VANTOR_PATH unchecked", "/nope/missing", "@/a:@/b", "/nope/missing"},
      {"empty VANTOR_PATH ignored; names before dirs", "", "@/a:@/b",
       "@/b/kelvor-vantor"},
      {"non-executable and directory skipped", std::nullopt, "@/c:@/d:@/b",
       "@/b/kelvor-vantor"},
      {"later name", std::nullopt, "@/a", "@/a/kelvor-vantor-beta"},
      {"symlink to executable, stable before beta", std::nullopt, "@/e:@/a",
       "@/e/kelvor-vantor-stable"},
      {"trailing separator cleaned", std::nullopt, "@/b/", "@/b/kelvor-vantor"},
      {"empty entry is cwd: name not found", std::nullopt, ":@/b",
       "@/b/vantoria"},
      {"dot entry: name not found", std::nullopt, ".:@/b", "@/b/vantoria"},
      {"relative dir: name not found", std::nullopt, "rel:@/c", fallback},
      {"nothing found", std::nullopt, "/nonexistent:@/c:@/d", fallback},
      {"PATH unset", std::nullopt, std::nullopt, fallback},
      {"VANTOR_PATH before chromium", "/nope/missing", "@/f", "/nope/missing"},
      {"the other names before chromium", std::nullopt, "@/f:@/b",
       "@/b/kelvor-vantor"},
      {"chromium before chromium-browser", std::nullopt, "@/g:@/f",
       chromium("@/f/chromium")},
      {"chromium-browser", std::nullopt, "@/g",
       chromium("@/g/chromium-browser")},
      {"non-executable chromium skipped", std::nullopt, "@/h:@/g",
       chromium("@/g/chromium-browser")},
      {"chromium in a relative dir: not found", std::nullopt, "rel:@/g",
       chromium("@/g/chromium-browser")},
  };
  auto expand = [&](std::string s) {
    // Ends because root_ holds no '@' of its own. With the root /tmp/r, "@/a:@/b" becomes
    // "/tmp/r/a:/tmp/r/b".
    for (size_t at; (at = s.find('@')) != std::string::npos;) {
      s.replace(at, 1, root_);
    }
    return s;
  };
  for (const Case& c : cases) {
    // Made anew for each case, so PATH is put back before the next one, even after the case that
    // unsets it.
    ScopedEnv env;
    env.Set("VANTOR_PATH", c.vantor_path);
    env.Set("PATH", c.path ? std::optional(expand(*c.path)) : std::nullopt);
    EXPECT_EQ(getVantorExecutablePath(), expand(c.want)) << c.what;
  }
}

TEST(LauncherPaths, ProfileDirFollowsTmpdir) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::string want;
  };
  // Unset and empty both mean /tmp. The rest is cleaned as text: in "//var//./tmp/x/.." the
  // doubled slashes and the "." drop out and "x/.." cancels, which leaves /var/tmp. A relative
  // value stays relative.
  const Case cases[] = {
      {std::nullopt, "/tmp/oxl_encoder_vantor_profile"},
      {"", "/tmp/oxl_encoder_vantor_profile"},
      {"/var/tmp", "/var/tmp/oxl_encoder_vantor_profile"},
      {"/var/tmp/", "/var/tmp/oxl_encoder_vantor_profile"},
      {"//var//./tmp/x/..", "/var/tmp/oxl_encoder_vantor_profile"},
      {"rel/dir", "rel/dir/oxl_encoder_vantor_profile"},
      {"/", "/oxl_encoder_vantor_profile"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.Set("TMPDIR", c.tmpdir);
    EXPECT_EQ(profileDir(), c.want) << c.tmpdir.value_or("(unset)");
    EXPECT_EQ(profileDir(1), c.want);
    EXPECT_EQ(profileDir(2), c.want + "-2");
    EXPECT_EQ(profileDir(64), c.want + "-64");
  }
  EXPECT_EQ(cleanPath(""), ".");
  // The first ".." after a cancels it and the second has nothing left to cancel, so it stays. In
  // the absolute path below, the parent of the root is the root, and the ".." disappears.
  EXPECT_EQ(cleanPath("../a/../../b"), "../../b");
  EXPECT_EQ(cleanPath("/../a"), "/a");
}

// --- launching a stand-in browser -------------------------------------------

TEST_F(LauncherTest, StartsBrowserWithSwitchesAndSurroundings) {
  // The paths name $$ and not "self", since readlink and cut run as processes of their own and
  // would otherwise describe themselves. Field 5 of the stat line is the process group; splitting
  // at blanks works because the script's name has none.
  const std::string script = fakeBrowser(
      // Read before any redirection touches the shell's own descriptors.
      "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
      "echo \"$fds\" > \"$out/fds\"\n"
      "set -- /proc/$$/fd/*\n"  // globbed in the shell itself: no pipe
      "for f in \"$@\"; do printf '%s ' \"${f##*/}\"; readlink \"$f\" || "
      "echo; done > \"$out/openfds\"\n"
      "pwd > \"$out/cwd\"\n"
      "echo \"$OXL_LAUNCHER_MARK\" > \"$out/mark\"\n"
      "cut -d' ' -f5 /proc/$$/stat > \"$out/pgrp\"\n" +
      std::string(kAnswerAndStay));
  env_.Set("VANTOR_PATH", script);
  env_.Set("OXL_LAUNCHER_MARK", "inherited");
  ASSERT_EQ(::chdir(out_.c_str()), 0);

  auto launched = launchPrivateHeadlessVantor();
  ASSERT_TRUE(launched.ok()) << launched.error().text();
  // The answer has to travel both ways, so this shows that the two pipe ends sit on the right
  // descriptors.
  EXPECT_EQ(productOf(*launched), kProfileName);
  pid_t pid = launched->process->Pid();
  EXPECT_EQ(recordedPid(), pid);

  // The arguments are compared as one text, so their order counts as well: a new switch in the
  // launcher has to be added here at the same place.
  std::string want_args =
      "--headless=new\n--remote-debugging-pipe=cbor\n--user-data-dir=" +
      profile() +
      "\n--no-first-run\n--no-default-browser-check\n"
      "--disable-background-timer-throttling\n"
      "--disable-backgrounding-occluded-windows\n"
      "--disable-renderer-backgrounding\n"
      "--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup,"
      "WebUIOmniboxFullPopup\n";
  if (::geteuid() == 0) want_args += "--no-sandbox\n";
  want_args += "about:blank\n";
  EXPECT_EQ(readFile(out_ + "/args"), want_args);
  EXPECT_EQ(readFile(out_ + "/fds"), "/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_EQ(readFile(out_ + "/cwd"), out_ + "\n");
  EXPECT_EQ(readFile(out_ + "/mark"), "inherited\n");
  // The browser must lead its own group, because the kill goes to the group whose id is the
  // browser's pid.
  EXPECT_EQ(readFile(out_ + "/pgrp"), std::to_string(pid) + "\n");
  // Only the standard streams and the DevTools pipe reach the browser
  // (besides the script the shell reads): not the lock, the exec-error
  // pipe, our own ends of the DevTools pipe or anything else of ours.
  std::istringstream open_fds(readFile(out_ + "/openfds"));
  std::map<int, std::string> given;
  std::string line;
  while (std::getline(open_fds, line)) {
    // A line is a number, a blank and the link's target: "3 pipe:[77]" gives 3 and "pipe:[77]".
    const size_t blank = line.find(' ');
    const std::string target = line.substr(blank + 1);
    // The glob's own descriptor is closed once it is read: no target.
    if (target.empty() || target == script) continue;
    given[std::atoi(line.substr(0, blank).c_str())] = target;
  }
  // 0 to 2 are the null device (above); here 1 is the listing's file.
  ASSERT_EQ(given.size(), 5u) << readFile(out_ + "/openfds");
  // The map is sorted, so this is the highest descriptor. Five different numbers of which the
  // highest is 4 can only be 0 to 4.
  EXPECT_EQ(given.rbegin()->first, 4);
  EXPECT_EQ(given[3].rfind("pipe:", 0), 0u) << given[3];
  EXPECT_EQ(given[4].rfind("pipe:", 0), 0u) << given[4];
  // The link text carries the pipe's inode number, so different texts mean two separate pipes, one
  // for each direction.
  EXPECT_NE(given[3], given[4]);

  struct stat st;
  ASSERT_EQ(::lstat(profile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(
      st.st_mode & 0777, 0755 & ~[] {
        // The umask can be read only by setting it, so it is set to 0 and put back at once. With a
        // umask of 027 the directory is expected to be 0750.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  launched->process->Kill();
  EXPECT_TRUE(waitGone(pid));
  launched->process->Kill();  // again: nothing happens
}

// The launch waits for the browser's first answer, however late within the
// limit, and that first call is the browser's version.
TEST_F(LauncherTest, ReadyOnceTheBrowserFirstAnswers) {
  env_.Set("VANTOR_PATH",
           fakeBrowser("/usr/bin/python3 \"$answer\" \"${profile##*/}\" "
                       "--record-first \"$out/first\" --delay-first 1 "
                       "<&3 >&4\n"
                       "exec sleep 1000"));
  auto launched = launchPrivateHeadlessVantor();
  ASSERT_TRUE(launched.ok()) << launched.error().text();
  EXPECT_EQ(readFile(out_ + "/first"),
            R"({"id":1,"method":"Browser.getVersion"})");
  EXPECT_EQ(productOf(*launched), kProfileName);
  launched->process->Kill();
}

TEST_F(LauncherTest, StaleProfileRemovedBeforeStart) {
  // Nested directories, so that removing the top level alone would not be enough.
  std::string cmd = "mkdir -p '" + profile() + "/Default/Cache'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  writeFile(profile() + "/DevToolsActivePort", "1111\n/devtools/browser/old\n");
  writeFile(profile() + "/Default/Cache/data", "x");
  // Slow enough that an unremoved stale file would be read by the first poll.
  env_.Set("VANTOR_PATH", fakeBrowser("ls -A \"$profile\" > \"$out/seen\"\n" +
                                      std::string(kAnswerAndStay)));
  auto launched = launchPrivateHeadlessVantor();
  ASSERT_TRUE(launched.ok()) << launched.error().text();
  // The script lists the profile before it leaves its own mark there, and -A includes hidden
  // names, so the listing shows what the launch left behind.
  EXPECT_EQ(readFile(out_ + "/seen"), "");
  launched->process->Kill();
}

// A browser that does not answer in time is killed with its helpers; one
// that exits, or closes its pipe, before it answers is known at once, long
// before the limit.
TEST_F(LauncherTest, NoAnswerKillsBrowserAndItsGroup) {
  struct Case {
    const char* what;
    std::string body;
    bool at_once;
  };
  // In the second case the helper inherits the pipe's ends, so no end of file comes and the exit
  // itself has to be noticed. In the third, both the helper and the shell close theirs while they
  // keep running, so the end of file is the one sign there is.
  const Case cases[] = {
      {"never answers", "sleep 1000 & echo $! > \"$out/child\"\nwait", false},
      {"exits first, its helper keeping the pipe",
       "sleep 1000 & echo $! > \"$out/child\"\nexit 0", true},
      {"closes its pipe first",
       "sleep 1000 3<&- 4>&- & echo $! > \"$out/child\"\nexec 3<&- 4>&-\n"
       "wait",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((out_ + "/pid").c_str());
    env_.Set("VANTOR_PATH", fakeBrowser(c.body));
    const auto start = std::chrono::steady_clock::now();
    auto launched = launchPrivateHeadlessVantor();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error().text(),
              "timeout waiting for private Vantor to start");
    if (c.at_once) {
      // A quarter of the limit lies between the two outcomes, so waiting it out cannot pass for
      // noticing at once, while a slow machine still has room.
      EXPECT_LT(took, launcher_internal::kStartTimeout * 3 / 4);
    } else {
      EXPECT_GE(took, launcher_internal::kStartTimeout);
    }
    pid_t pid = recordedPid();
    pid_t child = std::atoi(readFile(out_ + "/child").c_str());
    ASSERT_GT(pid, 0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(waitGone(pid));
    EXPECT_TRUE(waitGone(child)) << "helper in the group survived";
  }
  // Every browser was reaped as it was killed.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(LauncherTest, BareVantorPathLookedUpInPath) {
  fakeBrowser(kAnswerAndStay, "my-vantor");
  env_.Set("PATH", root_ + "/bin");
  env_.Set("VANTOR_PATH", "my-vantor");
  auto launched = launchPrivateHeadlessVantor();
  ASSERT_TRUE(launched.ok()) << launched.error().text();
  launched->process->Kill();
}

TEST_F(LauncherTest, StartErrors) {
  writeFile(root_ + "/plain", "#!/bin/sh\n", 0644);
  // Has the execute bit but neither a "#!" line nor a binary header. execve refuses such a file,
  // where a shell would try to run it as a script.
  writeFile(root_ + "/garbage", "not a program\n", 0755);
  std::string empty = root_ + "/empty";
  ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0);
  const bool fallback_exists =
      exists("/usr/bin/kelvor-vantor") || exists("/usr/bin/chromium");
  struct Case {
    std::optional<std::string> vantor_path;
    std::string want;
  };
  const Case cases[] = {
      {root_ + "/missing",
       "start " + root_ + "/missing: No such file or directory"},
      {root_ + "/plain", "start " + root_ + "/plain: Permission denied"},
      {root_ + "/garbage", "start " + root_ + "/garbage: Exec format error"},
      {std::nullopt,
       fallback_exists
           ? ""
           : "start kelvor-vantor: executable file not found in PATH"},
  };
  for (const Case& c : cases) {
    if (c.want.empty()) continue;  // a real browser at the fallback path
    ScopedEnv env;
    env.Set("VANTOR_PATH", c.vantor_path);
    env.Set("PATH", empty);
    auto launched = launchPrivateHeadlessVantor();
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error().text(), c.want);
    // The profile is prepared before the process is started, so it is there even though the start
    // failed.
    EXPECT_TRUE(exists(profile()));
  }
  // Whatever exec failed, no child is left behind unreaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD means there are no children at all. One still running would have given 0 above, and an
  // unreaped one its pid.
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(LauncherTest, CreationErrorStartsNothing) {
  writeFile(root_ + "/file", "");
  // A regular file stands where a parent directory is needed, so the profile's directory cannot be
  // made. The error names that file, not the full TMPDIR.
  env_.Set("TMPDIR", root_ + "/file/sub");
  env_.Set("VANTOR_PATH", fakeBrowser(kAnswerAndStay));
  auto launched = launchPrivateHeadlessVantor();
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error().text(),
            "mkdir " + root_ + "/file: Not a directory");
  EXPECT_FALSE(exists(out_ + "/pid"));
}

// --- planted profile and lock -----------------------------------------------

TEST_F(LauncherTest, CheckProfileDirRefusesForeignControl) {
  std::string good = root_ + "/good", open_dir = root_ + "/open",
              group_dir = root_ + "/group", link = root_ + "/link",
              file = root_ + "/file", foreign = root_ + "/foreign";
  for (const std::string& d : {good, open_dir, group_dir, foreign}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  }
  // mkdir's mode is cut by the umask, which would usually take away the very write bits these
  // cases need.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(group_dir.c_str(), 0775), 0);
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  writeFile(file, "");
  struct Case {
    std::string dir, want;
  };
  // An empty text stands for success. The link points at the good directory, so its refusal must
  // come from the link itself and not from what it leads to.
  std::vector<Case> cases = {
      {good, ""},
      {open_dir, "unsafe profile directory " + open_dir +
                     ": is writable by group or others"},
      {group_dir, "unsafe profile directory " + group_dir +
                      ": is writable by group or others"},
      {link, "unsafe profile directory " + link + ": is a symbolic link"},
      {file, "unsafe profile directory " + file + ": is not a directory"},
      {root_ + "/none", "lstat " + root_ + "/none: No such file or directory"},
  };
  // Only root can hand a directory to another user.
  if (::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0) {
    // Its mode is 0755 like the good one's, so the owner is the one thing that can be refused.
    cases.push_back(
        {foreign, "unsafe profile directory " + foreign +
                      ": is owned by uid 65534, not the current user"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(checkProfileDir(c.dir).text(), c.want) << c.dir;
  }
}

// A numbered profile gets the same checks as the first.
TEST_F(LauncherTest, PlantedSymlinkRemovedNotFollowed) {
  env_.Set("VANTOR_PATH", fakeBrowser(kAnswerAndStay));
  for (int number : {1, 2}) {
    SCOPED_TRACE(number);
    launcher_internal::UniqueFd first;
    // With the first number held, the launch has to come to the second. The variable lives outside
    // the if so that the lock lasts through the launch.
    if (number > 1) first = holdProfile(1);
    std::string victim = root_ + "/victim" + std::to_string(number);
    ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
    writeFile(victim + "/keep", "precious");
    ASSERT_EQ(std::system(("mkdir -p '" + tmp_ + "'").c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), profile(number).c_str()), 0);

    auto launched = launchPrivateHeadlessVantor();
    ASSERT_TRUE(launched.ok()) << launched.error().text();
    launched->process->Kill();
    // The number stays the same: a planted profile is replaced in place, unlike a planted lock,
    // which makes the launch move on.
    EXPECT_EQ(launched->profile_dir, profile(number));
    EXPECT_EQ(readFile(victim + "/keep"), "precious");
    EXPECT_FALSE(exists(victim + "/browser-was-here"));
    // What stands there now is a real directory of ours and no longer the link.
    EXPECT_TRUE(checkProfileDir(profile(number)).ok());
  }
}

// A lock that is not ours, or that cannot be opened, counts as in use: the
// launch takes the next number, and neither the lock nor what a planted
// link points at is touched.
TEST_F(LauncherTest, PlantedLockFileSkipped) {
  env_.Set("VANTOR_PATH", fakeBrowser(kAnswerAndStay));
  // Each round starts from an empty temporary directory.
  auto clear = [&] {
    removeAll(tmp_);
    ASSERT_EQ(std::system(("mkdir -p '" + tmp_ + "'").c_str()), 0);
  };
  // Is never created here, so an open that followed the link with O_CREAT would make it appear,
  // and the check after the launch would see it.
  const std::string link_target = root_ + "/elsewhere";
  struct Case {
    const char* what;
    std::function<void(const std::string& lock)> plant;
    std::string refusal;  // the reason, given when no number is left
  };
  std::vector<Case> cases = {
      {"a symbolic link",
       [&](const std::string& lock) {
         ASSERT_EQ(::symlink(link_target.c_str(), lock.c_str()), 0);
       },
       ": Too many levels of symbolic links"},
  };
  // Only root can hand a file to another user.
  if (::geteuid() == 0) {
    cases.push_back({"another user's",
                     [&](const std::string& lock) {
                       writeFile(lock, "", 0600);
                       ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
                     },
                     " is not a regular file owned by the current user"});
  }
  for (const Case& c : cases) {
    for (int number : {1, 2}) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(number));
      clear();
      launcher_internal::UniqueFd first;
      if (number > 1) first = holdProfile(1);
      const std::string lock = profile(number) + ".lock";
      c.plant(lock);
      auto launched = launchPrivateHeadlessVantor();
      ASSERT_TRUE(launched.ok()) << launched.error().text();
      launched->process->Kill();
      // With number 2 the first is held and the second has the planted lock, so the launch ends up
      // with 3.
      EXPECT_EQ(launched->profile_dir, profile(number + 1));
      EXPECT_FALSE(exists(link_target));
      // A number that was refused gets no profile directory either.
      EXPECT_FALSE(exists(profile(number)));
    }
    // With every other number held, the refusal is the launch's error.
    SCOPED_TRACE(std::string(c.what) + " and the rest held");
    clear();
    std::vector<launcher_internal::UniqueFd> held;
    // Number 1 is left out for the planted lock. With 2 to 64 held, no number remains.
    for (int n = 2; n <= launcher_internal::kMaxProfiles; ++n) {
      held.push_back(holdProfile(n));
    }
    const std::string lock = profile(1) + ".lock";
    c.plant(lock);
    auto launched = launchPrivateHeadlessVantor();
    ASSERT_FALSE(launched.ok());
    // A reason that starts with a colon is a system error and follows "open" and the path; any
    // other continues a sentence that starts with "lock file" and the path.
    const std::string why = c.refusal[0] == ':'
                                ? "open " + lock + c.refusal
                                : "lock file " + lock + c.refusal;
    EXPECT_EQ(launched.error().text(),
              "all 64 profile directories under " + tmp_ +
                  " are in use by other launches or not ours to use (the "
                  "last: " +
                  why + ")");
  }
}

// --- side by side -----------------------------------------------------------

TEST_F(LauncherTest, LaunchesSharingTmpdirRunAtOnceEachWithItsOwnProfile) {
  env_.Set("VANTOR_PATH", fakeBrowser(kAnswerAndStay));
  constexpr int kLaunches = 4;
  struct Run {
    std::string error, profile, product;
    pid_t pid = 0;
  };
  // Sized before the threads start, so that no slot moves. A thread writes its own slot alone, and
  // does so before it counts itself as launched, so the slots need no lock.
  std::vector<Run> runs(kLaunches);
  base::Signal go, checked;
  std::atomic<int> waiting{0}, launched{0};
  base::Signal all_launched;
  std::vector<std::thread> threads;
  for (int i = 0; i < kLaunches; ++i) {
    threads.emplace_back([&, i] {
      ++waiting;
      go.Wait();  // all race for the first profile
      auto l = launchPrivateHeadlessVantor();
      Run& r = runs[i];
      if (l.ok()) {
        r = {"", l->profile_dir, productOf(*l), l->process->Pid()};
      } else {
        r.error = l.error().text();
      }
      // Exactly one thread sees the count reach 4, so the signal is closed once.
      if (++launched == kLaunches) all_launched.Close();
      // The launching thread's end would kill the browser: every browser
      // lives until the checks are done.
      checked.Wait();
      if (l.ok()) l->process->Kill();
    });
  }
  while (waiting < kLaunches) std::this_thread::yield();
  go.Close();
  // Would never hold if a launch waited for another's browser to die.
  bool all = all_launched.WaitFor(std::chrono::seconds(60));
  // Not an ASSERT: returning here would destroy threads that can still be joined, which ends the
  // whole program. After a failure the checks are skipped, and control still reaches the close and
  // the joins below.
  EXPECT_TRUE(all);
  std::set<std::string> profiles;
  std::set<pid_t> pids;
  for (const Run& r : runs) {
    // Without the signal, a slow thread may still be writing its slot.
    if (!all) break;
    EXPECT_EQ(r.error, "");
    profiles.insert(r.profile);
    pids.insert(r.pid);
    const std::string name = r.profile.substr(r.profile.rfind('/') + 1);
    // Its connection leads to the browser of its own profile.
    EXPECT_EQ(r.product, name);
    // Not cleared by a later launch while its browser runs.
    EXPECT_TRUE(exists(r.profile + "/browser-was-here"));
  }
  if (all) {
    // Equal sets mean that no two launches shared a profile and that none skipped a free lower
    // number.
    EXPECT_EQ(profiles, (std::set<std::string>{profile(1), profile(2),
                                               profile(3), profile(4)}));
    EXPECT_EQ(pids.size(), size_t{kLaunches});
  }
  // Has to come before the joins, since the threads wait for it before they kill their browsers
  // and end.
  checked.Close();
  for (std::thread& t : threads) t.join();
  for (pid_t pid : pids) EXPECT_TRUE(waitGone(pid));
}

TEST_F(LauncherTest, TakesLowestFreeProfileUpToTheLimit) {
  env_.Set("VANTOR_PATH", fakeBrowser(kAnswerAndStay));
  const int kMax = launcher_internal::kMaxProfiles;
  // The error text expected below spells out 64, so a changed limit should fail here first.
  ASSERT_EQ(kMax, 64);
  struct Case {
    const char* what;
    std::vector<int> held;
    int want;  // 0: none free
  };
  std::vector<int> all_but_last, all;
  for (int n = 1; n <= kMax; ++n) {
    all.push_back(n);
    if (n < kMax) all_but_last.push_back(n);
  }
  // In the first case 1, 2 and 4 are held, so 3 is the lowest free one. all_but_last holds 1 to 63
  // and leaves 64.
  const Case cases[] = {
      {"a gap below higher held ones", {1, 2, 4}, 3},
      {"a held number above is no obstacle", {2}, 1},
      {"the last one", all_but_last, kMax},
      {"every one held", all, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((out_ + "/pid").c_str());
    // Belongs to one round: its end releases the locks, so the next case starts with none held.
    std::vector<launcher_internal::UniqueFd> locks;
    for (int n : c.held) {
      locks.push_back(holdProfile(n));
      // What a running browser has there stays untouched.
      ::mkdir(profile(n).c_str(), 0755);
      // A launch that cleared a held profile would remove this file, and the read after the launch
      // would show it.
      writeFile(profile(n) + "/DevToolsActivePort", "1111\n/held\n");
    }
    auto launched = launchPrivateHeadlessVantor();
    for (int n : c.held) {
      EXPECT_EQ(readFile(profile(n) + "/DevToolsActivePort"), "1111\n/held\n")
          << n;
    }
    if (c.want == 0) {
      ASSERT_FALSE(launched.ok());
      EXPECT_EQ(launched.error().text(), "all 64 profile directories under " +
                                             tmp_ +
                                             " are in use by other launches");
      EXPECT_FALSE(exists(out_ + "/pid"));
      continue;
    }
    ASSERT_TRUE(launched.ok()) << launched.error().text();
    launched->process->Kill();
    EXPECT_EQ(launched->profile_dir, profile(c.want));
    // The newline marks the end of the argument. Without it, the path of profile 1 would also
    // match "-2" or any other numbered one, as it is the beginning of them all.
    EXPECT_NE(readFile(out_ + "/args")
                  .find("--user-data-dir=" + profile(c.want) + "\n"),
              std::string::npos);
  }
}

TEST_F(LauncherTest, BrowserDiesWithEncoder) {
  env_.Set("VANTOR_PATH", fakeBrowser(kAnswerAndStay));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child plays the encoder, so that it can end while the test itself lives on to watch the
  // browser.
  pid_t encoder = ::fork();
  ASSERT_GE(encoder, 0);
  if (encoder == 0) {
    ::close(fds[0]);
    auto launched = launchPrivateHeadlessVantor();
    // A failed launch is passed on as 0, which the parent's check for a pid above 0 turns into a
    // test failure.
    pid_t pid = launched.ok() ? launched->process->Pid() : 0;
    // _exit runs no destructors, so nothing in this process gets a chance to kill the browser:
    // what ends it is the death signal armed at its start.
    if (::write(fds[1], &pid, sizeof pid) != sizeof pid) _exit(2);
    _exit(0);  // without Kill(): the browser must not outlive us
  }
  ::close(fds[1]);
  pid_t browser = 0;
  // Blocks until the launch is over. The parent has closed its own write end, so an encoder that
  // dies early gives an end of file here and not a hang.
  ASSERT_EQ(::read(fds[0], &browser, sizeof browser),
            static_cast<ssize_t>(sizeof browser));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(encoder, &status, 0), encoder);
  ASSERT_GT(browser, 0);
  EXPECT_TRUE(waitGone(browser));
}

}  // namespace
}  // namespace encoder
