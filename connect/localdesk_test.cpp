// The desktop helpers run real programs: each tool name on a private PATH is
// a small shell script that records its arguments and input and answers as
// the case says.
#include "connect/localdesk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace zq::app {
namespace {

using namespace std::chrono_literals;
using zq::testing::readFile;
using zq::testing::ScopedEnv;
using zq::testing::TempDir;
using zq::testing::writeFile;

namespace fs = std::filesystem;

// How a recorded argument list is written: one "[arg]" line per argument.
std::string record(const std::vector<std::string>& args) {
  std::string out;
  // Matches the script's printf '[%s]\n' loop, so spaces, quotes or an empty argument compare
  // exactly; {"a b", ""} gives "[a b]\n[]\n".
  for (const auto& a : args) out += "[" + a + "]\n";
  return out;
}

// F_OK asks only whether the entry exists. On /proc/PID this stays true for a zombie until its
// parent reaps it, which is what the reaping checks rely on.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Waits up to 5 seconds for `done`.
template <class F>
bool eventually(F done) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline, so a condition that became true during the final 20 ms
  // sleep still counts.
  return done();
}

// What a recording tool does.
struct Script {
  std::string answer;  // printed on standard output
  int status = 0;      // exit status
  // Runs after the answer is printed and before the run is marked. A kill or a long exec here
  // therefore keeps the tool's name out of "runs".
  std::string extra;   // shell lines run before exiting
  // When false, the script exits without touching standard input, which leaves the caller's writer
  // facing a reader that went away.
  bool readsInput = true;
};

// A private PATH holding recording tools. Every tool appends its name to
// "runs" when it has finished recording, so "runs" lists which tools ran, in
// order.
class Tools {
 public:
  // dir_ is declared before bin_, so it exists when bin_ is built from it. path_ is set up before
  // the body replaces PATH with bin_ alone, so only the recording tools can be found, never real
  // ones on the machine.
  Tools() : bin_(dir_ / "bin"), path_("PATH", nullptr) {
    fs::create_directories(bin_);
    setenv("PATH", bin_.c_str(), 1);
  }

  void install(const std::string& name, const Script& s = {}) { installIn(bin_, name, s); }

  void installIn(const std::string& folder, const std::string& name, const Script& s) {
    const std::string rec = dir_ / name;
    // The answer goes to a file and the script prints it with cat, so any bytes reach standard
    // output exactly, including a missing final line feed.
    writeFile(rec + ".answer", s.answer);
    std::ostringstream sh;
    // Records are kept under dir_ by tool name, not by folder, so copies of one name in two
    // folders share a record. The .argv file is truncated first, so a rerun does not append to an
    // old list.
    sh << "#!/bin/sh\n"
       << "rec='" << rec << "'\n"
       << ": > \"$rec.argv\"\n"
       << "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$rec.argv\"; done\n"
       << "echo $$ > \"$rec.pid\"\n";
    // Every helper program is named by full path because PATH holds only the recording tools. The
    // input is saved before the answer is printed.
    if (s.readsInput) sh << "/bin/cat > \"$rec.stdin\"\n";
    sh << "/bin/cat \"$rec.answer\"\n"
       << s.extra << "\n"
       << "echo " << name << " >> '" << dir_.path() << "/runs'\n"
       << "exit " << s.status << "\n";
    // Mode 0755 makes the script executable, which lookPath requires before it treats the file as
    // a candidate.
    const std::string file = folder + "/" + name;
    writeFile(file, sh.str());
    ::chmod(file.c_str(), 0755);
  }

  // A tool whose interpreter does not exist: found on PATH, fails to start.
  void installBroken(const std::string& name) {
    // The file is executable, so lookPath accepts it, but the kernel cannot start it because its
    // interpreter is absent. That failure surfaces as "No such file or directory".
    const std::string file = bin_ + "/" + name;
    writeFile(file, "#!/nonexistent/interpreter\n");
    ::chmod(file.c_str(), 0755);
  }

  std::string runs() const { return readFile(dir_ / "runs"); }
  std::string argv(const std::string& name) const { return readFile(dir_ / (name + ".argv")); }
  std::string input(const std::string& name) const { return readFile(dir_ / (name + ".stdin")); }
  // $$ is the id of the process the tool was started in, because the shell interpreting the script
  // runs in that same process.
  pid_t pid(const std::string& name) const { return std::atoi(readFile(dir_ / (name + ".pid")).c_str()); }
  std::string at(const std::string& name) const { return dir_ / name; }
  const std::string& bin() const { return bin_; }

 private:
  TempDir dir_;
  std::string bin_;
  ScopedEnv path_;  // restores PATH afterwards
};

// ---- File dialogs ----

enum class Op { Open, OpenMany, Save };

// Runs one dialog operation; single paths come back as a list of one.
Result<std::vector<std::string>> runDialog(Op op, const std::string& title, const std::string& name) {
  // Wrapping keeps a cancel visible: pickFile's "" becomes {""}, while a cancelled pickFiles gives
  // {}.
  switch (op) {
    case Op::Open: {
      auto r = pickFile(title);
      if (!r) return fail(r.error());
      return std::vector<std::string>{*r};
    }
    case Op::OpenMany:
      return pickFiles(title);
    case Op::Save: {
      auto r = pickSave(title, name);
      if (!r) return fail(r.error());
      return std::vector<std::string>{*r};
    }
  }
  // The switch covers all three Op values; this line is reached only for a value outside them.
  return fail("unknown operation");
}

struct DialogCase {
  const char* what;
  // Every tool listed here gets the same Script. A case with two tools therefore tests only which
  // one dialog picks.
  std::vector<std::string> installed;  // tools on PATH, all answering with `script`
  Op op;
  Script script;
  // Empty when no tool reaches its run mark, as in the crash case.
  std::string ran;                 // the tool expected to run
  std::vector<std::string> args;   // its expected arguments
  std::vector<std::string> paths;  // expected result, when no error
  std::string error;               // expected error text, or ""
};

const std::string kTitle = "Choose a private key file";
const std::string kSaveTitle = "Save the private key";

TEST(DeskDialog, ToolChoiceArgumentsAndAnswers) {
  // Example: "zenity wins over kdialog" installs both. dialog looks for kdialog only when lookPath
  // fails for zenity, so the expected record and run are zenity's.
  const std::vector<DialogCase> cases = {
      {"zenity opens one file",
       {"zenity"}, Op::Open, {.answer = "/home/u/.ssh/id_ed25519\n"},
       "zenity", {"--file-selection", "--title", kTitle}, {"/home/u/.ssh/id_ed25519"}, ""},
      {"zenity wins over kdialog",
       {"kdialog", "zenity"}, Op::Open, {.answer = "/k\n"},
       "zenity", {"--file-selection", "--title", kTitle}, {"/k"}, ""},
      {"kdialog opens one file",
       {"kdialog"}, Op::Open, {.answer = "/home/u/key\n"},
       "kdialog", {"--title", kTitle, "--getopenfilename", "."}, {"/home/u/key"}, ""},
      {"zenity opens several files",
       {"zenity"}, Op::OpenMany, {.answer = "/a/one\n/b/two words\n"},
       "zenity", {"--file-selection", "--multiple", "--separator", "\n", "--title", kTitle},
       {"/a/one", "/b/two words"}, ""},
      {"kdialog opens several files",
       {"kdialog"}, Op::OpenMany, {.answer = "/a\n/b\n/c\n"},
       "kdialog", {"--title", kTitle, "--multiple", "--separate-output", "--getopenfilename", "."},
       {"/a", "/b", "/c"}, ""},
      {"zenity saves",
       {"zenity"}, Op::Save, {.answer = "/home/u/id_ed25519\n"},
       "zenity", {"--file-selection", "--save", "--confirm-overwrite", "--filename", "id_ed25519", "--title", kSaveTitle},
       {"/home/u/id_ed25519"}, ""},
      {"kdialog saves",
       {"kdialog"}, Op::Save, {.answer = "/srv/k\n"},
       "kdialog", {"--title", kSaveTitle, "--getsavefilename", "id_ed25519"}, {"/srv/k"}, ""},
      {"only trailing line feeds are cut",
       {"zenity"}, Op::Open, {.answer = " /p/x \n\n\n"},
       "zenity", {"--file-selection", "--title", kTitle}, {" /p/x "}, ""},
      {"a single path needs no line feed",
       {"zenity"}, Op::OpenMany, {.answer = "/only"},
       "zenity", {"--file-selection", "--multiple", "--separator", "\n", "--title", kTitle}, {"/only"}, ""},
      {"cancelling zenity gives no path",
       {"zenity"}, Op::Open, {.status = 1},
       "zenity", {"--file-selection", "--title", kTitle}, {""}, ""},
      {"cancelling gives no paths",
       {"zenity"}, Op::OpenMany, {.answer = "ignored\n", .status = 1},
       "zenity", {"--file-selection", "--multiple", "--separator", "\n", "--title", kTitle}, {}, ""},
      {"cancelling kdialog's save gives no path",
       {"kdialog"}, Op::Save, {.status = 1},
       "kdialog", {"--title", kSaveTitle, "--getsavefilename", "id_ed25519"}, {""}, ""},
      {"empty output gives no paths",
       {"kdialog"}, Op::OpenMany, {},
       "kdialog", {"--title", kTitle, "--multiple", "--separate-output", "--getopenfilename", "."}, {}, ""},
      {"another status is an error with the tool's reason",
       {"zenity"}, Op::Open, {.answer = "/x\n", .status = 2, .extra = "echo 'Gtk-WARNING: cannot open display:' >&2"},
       "zenity", {"--file-selection", "--title", kTitle}, {},
       "zenity failed: exit status 2 (Gtk-WARNING: cannot open display:)"},
      {"another status gives no paths",
       {"kdialog"}, Op::OpenMany, {.answer = "/a\n", .status = 5},
       "kdialog", {"--title", kTitle, "--multiple", "--separate-output", "--getopenfilename", "."}, {},
       "kdialog failed: exit status 5"},
      {"a crash is an error",
       {"zenity"}, Op::Save, {.extra = "ulimit -c 0; kill -SEGV $$"},
       "", {"--file-selection", "--save", "--confirm-overwrite", "--filename", "id_ed25519", "--title", kSaveTitle},
       {}, "zenity failed: killed by SIGSEGV"},
  };
  // A fresh Tools per case gives each case a new PATH and new records, so nothing carries over
  // between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tools tools;
    for (const auto& t : c.installed) tools.install(t, c.script);
    auto got = runDialog(c.op, c.op == Op::Save ? kSaveTitle : kTitle, "id_ed25519");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.paths);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
    // With one tool installed, its argument record is checked even when ran is "". In the crash
    // case zenity records its arguments and is then killed before marking its run.
    const std::string ran = c.installed.size() == 1 ? c.installed[0] : c.ran;
    EXPECT_EQ(tools.argv(ran), record(c.args));
    // At most one line, because dialog runs only the tool it found and tries no other.
    EXPECT_EQ(tools.runs(), c.ran.empty() ? "" : c.ran + "\n");
    // The dialog's input is the null device: it reads nothing and does not hang.
    EXPECT_EQ(tools.input(ran), "");
  }
}

TEST(DeskDialog, NoToolIsTheSameErrorForEveryDialog) {
  Tools tools;
  tools.install("xclip");  // present, but no dialog tool
  for (Op op : {Op::Open, Op::OpenMany, Op::Save}) {
    auto got = runDialog(op, kTitle, "n");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "No file dialog on this computer: install zenity (or kdialog).");
  }
  // lookPath failed for both dialog tools, so runTool was never reached and xclip did not run
  // either.
  EXPECT_EQ(tools.runs(), "");
}

TEST(DeskDialog, TextReachesTheToolVerbatimWithoutAShell) {
  Tools tools;
  tools.install("zenity", {.answer = "/x\n"});
  const std::string marker = tools.at("pwned");
  // If any shell interpreted the title or name, the $(...) or backtick would run touch and create
  // the marker file.
  const std::string title = "$(touch " + marker + ") `touch " + marker + "` \"q\" 'q' ; * \\ é";
  const std::string name = "-n; touch " + marker + " | *.key";
  ASSERT_TRUE(pickSave(title, name));
  EXPECT_EQ(tools.argv("zenity"),
            record({"--file-selection", "--save", "--confirm-overwrite", "--filename", name, "--title", title}));
  // The missing marker, together with the exact argument record, shows each string arrived as one
  // unexpanded argument.
  EXPECT_FALSE(exists(marker));
}

TEST(DeskDialog, SkipsAToolThatCannotBeRun) {
  Tools tools;
  tools.install("kdialog", {.answer = "/k\n"});
  // Not executable: not a candidate at all.
  writeFile(tools.bin() + "/zenity", "#!/bin/sh\nexit 0\n");
  ::chmod((tools.bin() + "/zenity").c_str(), 0644);
  // zenity exists but has mode 0644, so lookPath fails for it and dialog falls back to kdialog.
  auto got = pickFile(kTitle);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "/k");
  EXPECT_EQ(tools.runs(), "kdialog\n");
}

TEST(DeskDialog, AToolThatFailsToStartIsAnErrorAndNoOtherIsTried) {
  Tools tools;
  tools.installBroken("zenity");
  tools.install("kdialog", {.answer = "/k\n"});
  // lookPath succeeds for zenity, so kdialog is never looked up. runTool's start failure is
  // returned as the error, and the fallback does not apply.
  auto got = pickFile(kTitle);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Can't start zenity: No such file or directory");
  // Neither script ran: zenity could not start, and kdialog was not tried.
  EXPECT_EQ(tools.runs(), "");
}

// ---- Clipboard ----

struct ClipCase {
  const char* what;
  std::vector<std::string> installed;
  Script script;
  std::string ran;
  std::vector<std::string> args;
  std::string error;
};

TEST(DeskClipboard, ToolChoiceArgumentsAndInput) {
  // The text has a trailing line feed and shell syntax. The input check below shows it reaches the
  // tool's standard input byte for byte.
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHx0 me@host \"$(q)\" ;\n";
  // In the last case xclip exits 1 with an error line on stderr. setClipboard returns on the first
  // tool it finds on PATH, so xsel never runs, and lastLine supplies the bracketed reason.
  const std::vector<ClipCase> cases = {
      {"wl-copy", {"wl-copy"}, {}, "wl-copy", {}, ""},
      {"xclip", {"xclip"}, {}, "xclip", {"-selection", "clipboard"}, ""},
      {"xsel", {"xsel"}, {}, "xsel", {"--clipboard", "--input"}, ""},
      {"wl-copy comes first", {"xsel", "xclip", "wl-copy"}, {}, "wl-copy", {}, ""},
      {"xclip comes before xsel", {"xsel", "xclip"}, {}, "xclip", {"-selection", "clipboard"}, ""},
      {"a failing tool is the answer; the next is not tried",
       {"xclip", "xsel"}, {.status = 1, .extra = "echo 'Error: Can'\\''t open display: (null)' >&2"},
       "xclip", {"-selection", "clipboard"}, "xclip failed: exit status 1 (Error: Can't open display: (null))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tools tools;
    for (const auto& t : c.installed) tools.install(t, c.script);
    auto got = setClipboard(key);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
    // Every case expects exactly one run, because setClipboard stops at the first tool found.
    EXPECT_EQ(tools.runs(), c.ran + "\n");
    EXPECT_EQ(tools.argv(c.ran), record(c.args));
    EXPECT_EQ(tools.input(c.ran), key);
  }
}

TEST(DeskClipboard, NoTool) {
  Tools tools;
  tools.install("zenity");
  auto got = setClipboard("x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "No clipboard tool on this computer: install wl-clipboard or xclip.");
  EXPECT_EQ(tools.runs(), "");
}

TEST(DeskClipboard, LargeAndEmptyTexts) {
  // 3 << 20 is 3,145,728 bytes. Byte i is the low 8 bits of i*7 + i/4096; for example, i = 4097
  // gives 28679 + 1 = 28680, which is 8 mod 256. NULs and line feeds appear, so any text handling
  // would show.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  // With the empty text, standard input is opened and closed at once, and cat stores an empty
  // file.
  for (const std::string& text : {big, std::string()}) {
    Tools tools;
    tools.install("xsel");
    auto got = setClipboard(text);
    ASSERT_TRUE(got) << got.error().text();
    // A plain == keeps a failure from printing megabytes; only the size is reported.
    EXPECT_TRUE(tools.input("xsel") == text) << "input of " << text.size() << " bytes differs";
  }
}

TEST(DeskClipboard, AToolThatIgnoresItsInputDoesNotHurt) {
  Tools tools;
  tools.install("wl-copy", {.readsInput = false});
  // 4 << 20 bytes is far more than a pipe holds. The script exits without reading, so runTool's
  // writer must stop when the reader is gone rather than block or fail.
  EXPECT_TRUE(setClipboard(std::string(4 << 20, 'k')));
  EXPECT_EQ(tools.runs(), "wl-copy\n");
}

TEST(DeskClipboard, ABackgroundCopyHoldingTheOutputDoesNotKeepUsWaiting) {
  Tools tools;
  // Like xclip and wl-copy: a copy of the tool stays behind to serve the
  // clipboard, holding the standard output and error it inherited.
  tools.install("xclip", {.extra = "/bin/sleep 4 &"});
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(setClipboard("text"));
  // The script itself exits at once, but the background sleep keeps the inherited output open for
  // 4 s. Finishing under 2 s shows runTool waits for the tool's exit, not for its output pipes to
  // close.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// ---- Running tools ----

TEST(DeskRunTool, TimeLimitKillsAndReaps) {
  Tools tools;
  // The pid is recorded and "t" is read first. exec then turns the started process itself into a
  // 30 s sleep, so the 300 ms limit must kill it.
  tools.install("xclip", {.extra = "exec /bin/sleep 30"});
  auto path = lookPath("xclip");
  ASSERT_TRUE(path);
  auto start = std::chrono::steady_clock::now();
  auto got = runTool(*path, {"xclip"}, std::string_view("t"), 300ms);
  ASSERT_FALSE(got);
  // The error names the tool and the limit in milliseconds.
  EXPECT_EQ(got.error().text(), "xclip did not finish within 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Killed and collected: no zombie is left under its id.
  pid_t pid = tools.pid("xclip");
  ASSERT_GT(pid, 0);
  // A killed child that was not waited for would keep its /proc entry as a zombie. Its absence
  // shows it was both killed and reaped.
  EXPECT_FALSE(exists("/proc/" + std::to_string(pid)));
}

TEST(DeskRunTool, PassesNoOtherDescriptor) {
  Tools tools;
  const std::string marker = tools.at("leak-marker");
  writeFile(marker, "");
  int leak = ::open(marker.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leak, 0);
  // ls lists the descriptors it inherited from the script, which inherited them from runTool.
  tools.install("zenity", {.extra = "/bin/ls -l /proc/self/fd/"});
  // A limit of 0 ms means no time limit; nullopt input means standard input is the null device.
  auto got = runTool(*lookPath("zenity"), {"zenity"}, std::nullopt, 0ms);
  ::close(leak);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_NE(got->out.find("/dev/null"), std::string::npos) << got->out;
  // The descriptor opened without O_CLOEXEC did not reach the tool.
  EXPECT_EQ(got->out.find("leak-marker"), std::string::npos) << got->out;
}

// ---- Finding programs ----

TEST(DeskLookPath, FollowsPathLikeTheShell) {
  Tools tools;
  TempDir other;
  tools.installIn(other.path(), "tool", {});
  tools.install("tool");
  // dirtool is a folder and plain is an empty file without execute bits; neither may be returned.
  fs::create_directories(tools.bin() + "/dirtool");
  writeFile(tools.bin() + "/plain", "");
  struct Case {
    const char* what;
    std::string path;
    std::string name;
    std::string want;  // "" for not found
  };
  const std::string cwd = fs::current_path().string();
  const std::vector<Case> cases = {
      {"first folder wins", other.path() + ":" + tools.bin(), "tool", other.path() + "/tool"},
      {"order matters", tools.bin() + ":" + other.path(), "tool", tools.bin() + "/tool"},
      {"later folders are searched", "/nonexistent:" + other.path(), "tool", other.path() + "/tool"},
      {"folders are not programs", tools.bin(), "dirtool", ""},
      {"files that are not executable are skipped", tools.bin(), "plain", ""},
      {"a name with a slash is taken as it is", "/nonexistent", tools.bin() + "/tool", tools.bin() + "/tool"},
      {"absent", tools.bin(), "nothing-here", ""},
      {"empty PATH", "", "tool", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Tools' ScopedEnv puts the original PATH back when the test ends.
    setenv("PATH", c.path.c_str(), 1);
    auto got = lookPath(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      // Every miss, including an empty PATH, must wrap ErrNotFound, not merely fail.
      EXPECT_TRUE(is(got.error(), ErrNotFound));
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(DeskLookPath, NeverSearchesTheWorkingFolder) {
  Tools tools;
  tools.install("tool");
  const auto old = fs::current_path();
  struct Case {
    std::string cwd;
    const char* path;
  };
  const std::string parent = fs::path(tools.bin()).parent_path().string();
  // In each case the working folder holds "tool" (directly, or as bin/tool under parent), and PATH
  // reaches it only through an empty, "." or relative entry. Every case must find nothing.
  for (const auto& c : {Case{tools.bin(), ""}, Case{tools.bin(), "."}, Case{tools.bin(), ":"},
                        Case{tools.bin(), "./"}, Case{parent, "bin"}, Case{parent, "/nonexistent:bin"}}) {
    SCOPED_TRACE(c.cwd + " PATH=" + c.path);
    fs::current_path(c.cwd);
    setenv("PATH", c.path, 1);
    auto got = lookPath("tool");
    // The streamed *got is evaluated only when the check fails, that is, only when got holds a
    // path.
    EXPECT_FALSE(got) << *got;
  }
  // Only EXPECT checks come before this, so a failed case still restores the working folder for
  // later tests.
  fs::current_path(old);
}

// ---- Detached programs ----

// The fields of /proc/PID/stat after the command name.
struct ProcStat {
  char state = '?';
  pid_t ppid = 0, pgrp = 0, session = 0;
};

ProcStat procStat(pid_t pid) {
  std::string s = readFile("/proc/" + std::to_string(pid) + "/stat");
  ProcStat st;
  // The command name may hold spaces and parentheses, so the last ')' marks its end. From "12 (a
  // (b)) S 1 12 12 ..." the fields read are state S, ppid 1, pgrp 12, session 12.
  auto close = s.rfind(')');
  if (close == std::string::npos) return st;
  // close + 2 skips ") ". If the file is missing, st keeps state '?' and zero ids.
  std::istringstream in(s.substr(close + 2));
  in >> st.state >> st.ppid >> st.pgrp >> st.session;
  return st;
}

TEST(DeskDetached, NewSessionNullDevicesAndReaped) {
  Tools tools;
  const std::string marker = tools.at("leak-marker");
  writeFile(marker, "");
  int leak = ::open(marker.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leak, 0);
  // The helper touches "waiting" and then loops until "go" exists. This keeps it alive while its
  // process state is inspected.
  const std::string go = tools.at("go"), waiting = tools.at("waiting");
  // Checked only once the script waits: while it runs a redirection of its
  // own, its descriptors point elsewhere for a moment.
  tools.install("helper", {.extra = "/usr/bin/touch '" + waiting + "'\n" +
                                    "while [ ! -e '" + go + "' ]; do /bin/sleep 0.05; done"});

  // Three arguments, one with a space and one with shell syntax, must arrive as three unchanged
  // arguments.
  auto started = startDetached("helper", {"one", "two words", "$(x)"});
  ::close(leak);
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_TRUE(eventually([&] { return exists(waiting); }));
  const pid_t pid = tools.pid("helper");
  const std::string proc = "/proc/" + std::to_string(pid);

  // Session and process group equal the child's pid, which holds only if it leads a new session.
  // The parent is this process, which is what lets the reaping thread wait for it.
  ProcStat st = procStat(pid);
  EXPECT_EQ(st.session, pid);  // a session of its own, led by the child
  EXPECT_EQ(st.pgrp, pid);
  EXPECT_EQ(st.ppid, ::getpid());
  EXPECT_NE(st.session, ::getsid(0));
  for (int fd : {0, 1, 2}) {
    // Standard input, output and error all point at the null device.
    EXPECT_EQ(fs::read_symlink(proc + "/fd/" + std::to_string(fd)).string(), "/dev/null") << "fd " << fd;
  }
  for (const auto& entry : fs::directory_iterator(proc + "/fd")) {
    std::error_code ec;
    // The error_code overload keeps an entry that vanishes during listing from throwing.
    EXPECT_NE(fs::read_symlink(entry.path(), ec).string(), marker) << entry.path();
  }

  writeFile(go, "");
  // Releasing the helper lets it finish and mark its run; only then can reaping be checked.
  ASSERT_TRUE(eventually([&] { return tools.runs() == "helper\n"; }));
  EXPECT_EQ(tools.argv("helper"), record({"one", "two words", "$(x)"}));
  // A child that nobody waited for would stay behind as a zombie under /proc.
  EXPECT_TRUE(eventually([&] { return !exists(proc); })) << "state " << procStat(pid).state;
}

TEST(DeskDetached, OnlyAFailureToStartIsReported) {
  Tools tools;
  tools.installBroken("broken");
  tools.install("fails", {.status = 3});

  // Missing from PATH is reported through lookPath's ErrNotFound with a "not found in PATH" text.
  auto missing = startDetached("nothing-here", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Can't start nothing-here: not found in PATH");
  EXPECT_TRUE(is(missing.error(), ErrNotFound));

  auto broken = startDetached("broken", {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "Can't start broken: No such file or directory");

  // Exit status 3 is not reported: once started, the program's outcome belongs to the reaping
  // thread alone.
  EXPECT_TRUE(startDetached("fails", {}));
  EXPECT_TRUE(eventually([&] { return tools.runs() == "fails\n"; }));
}

// ---- The launch link ----

struct BrowserCase {
  const char* what;
  std::vector<std::string> installed;
  std::vector<std::string> broken;  // found, but fail to start
  std::string ran;                  // "" when nothing can run
  bool app = true;                  // an app window, else xdg-open
};

TEST(DeskBrowser, FirstBrowserThatStartsElseXdgOpen) {
  // The link holds shell syntax and query separators, and must reach the browser unaltered inside
  // "--app=".
  const std::string link = "http://127.0.0.1:43117/zq/launch?t=0a1b2c&next=$(id);x";
  // Example: "the list's order decides" installs vivaldi, brave-browser and google-chrome-stable.
  // openAppWindow walks its own list, where google-chrome-stable comes before the other two. In
  // "nothing at all", no listed browser and no xdg-open exist, so nothing runs and nothing is
  // reported.
  const std::vector<BrowserCase> cases = {
      {"chromium", {"chromium", "xdg-open"}, {}, "chromium"},
      {"the list's order decides", {"vivaldi", "brave-browser", "google-chrome-stable", "xdg-open"}, {},
       "google-chrome-stable"},
      {"google-chrome first", {"google-chrome", "chromium"}, {}, "google-chrome"},
      {"edge", {"microsoft-edge-stable"}, {}, "microsoft-edge-stable"},
      {"one that fails to start is passed over", {"chromium-browser", "xdg-open"}, {"google-chrome"},
       "chromium-browser"},
      {"no listed browser", {"firefox", "xdg-open"}, {}, "xdg-open", false},
      {"every browser fails to start", {"xdg-open"}, {"chromium", "vivaldi"}, "xdg-open", false},
      {"nothing at all", {"firefox"}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tools tools;
    for (const auto& t : c.installed) tools.install(t);
    for (const auto& t : c.broken) tools.installBroken(t);
    openAppWindow(link);
    if (!c.ran.empty()) {
      // Started programs run detached, so their records appear only after a while.
      ASSERT_TRUE(eventually([&] { return !tools.runs().empty(); }));
      EXPECT_EQ(tools.argv(c.ran),
                c.app ? record({"--app=" + link, "--window-size=1280,800", "--new-window"}) : record({link}));
    }
    // Give anything else that was wrongly started time to show up.
    std::this_thread::sleep_for(150ms);
    // Exactly one program ran, so no browser later in the list and no xdg-open also started.
    EXPECT_EQ(tools.runs(), c.ran.empty() ? "" : c.ran + "\n");
  }
}

}  // namespace
}  // namespace zq::app
