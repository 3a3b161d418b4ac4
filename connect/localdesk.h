// What browser mode asks of the desktop on the page's behalf: file dialogs
// and the clipboard through the desktop's own command-line tools, and the
// launch link opened in a browser window.
//
// Tools are found on PATH and always run from an argument list, never
// through a shell, so titles, file names and clipboard text reach them
// verbatim.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zqconnect/error.h"

namespace zq::app {

// ---- Choosing and running tools (localdesk_linux.cpp) ----

// Runs "zenity" with `zenityArgs` if it is on PATH, else "kdialog" with
// `kdialogArgs`, and returns what the tool printed without its trailing line
// feeds. A cancelled dialog (exit status 1) gives "" without error; any other
// failing status, a crash or a failure to start is an error.
Result<std::string> dialog(const std::vector<std::string>& zenityArgs,
                           const std::vector<std::string>& kdialogArgs);

// One existing file; "" when the user cancels.
Result<std::string> pickFile(const std::string& title);
// Several existing files; an empty list when the user cancels.
Result<std::vector<std::string>> pickFiles(const std::string& title);
// Where to save, proposing `name`; "" when the user cancels.
Result<std::string> pickSave(const std::string& title, const std::string& name);

// Puts `text` on the clipboard with the first of wl-copy, xclip and xsel found
// on PATH; the tool gets the text on its standard input.
Result<void> setClipboard(const std::string& text);

// Opens `link` in an app window of the first Chromium-family browser that
// starts, else in the user's default browser through xdg-open. Best effort:
// nothing is reported.
void openAppWindow(const std::string& link);

// ---- Process plumbing (localdesk_unix.cpp) ----

// The full path of the executable `name` as the shell would find it on PATH.
// A name holding a slash is taken as it stands. Folders named relative to the
// working directory (including empty PATH entries) are not searched. The error
// wraps ErrNotFound.
Result<std::string> lookPath(const std::string& name);

// How a tool run by runTool ended.
struct ToolRun {
  int status = 0;  // exit status; -1 when a signal ended the tool
  int signal = 0;  // the signal that ended it, or 0
  std::string out;  // standard output
  std::string err;  // standard error, up to its first 64 KiB
};

// Runs the program at `path` with `argv` (argv[0] included) and this
// program's environment, feeds it `input` on standard input (the null device
// when absent) and collects its output. No other descriptor of this program
// reaches the tool. Waits for the tool itself, not for any background
// process it leaves behind. A zero `limit` waits as long as the tool runs;
// otherwise the tool is killed once `limit` has passed. Only a failure to
// start, a time-out or over 16 MiB of output is an error; the exit status is
// the caller's to judge.
Result<ToolRun> runTool(const std::string& path, const std::vector<std::string>& argv,
                        std::optional<std::string_view> input, std::chrono::milliseconds limit);

// Starts `program` (looked up on PATH unless it holds a slash) with `args` in
// a new session of its own, detached from this program's terminal, with
// standard input, output and error on the null device and no other
// descriptor of this program. A background thread reaps it when it ends.
// Only a failure to start is reported.
Result<void> startDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace zq::app
