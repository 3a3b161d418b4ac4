// Which desktop tool does what on a Linux desktop: zenity or kdialog for file
// dialogs, wl-copy, xclip or xsel for the clipboard, a Chromium-family
// browser or xdg-open for the launch link.
#include <cstring>

#include <fmt/format.h>

#include "connect/localdesk.h"

namespace zq::app {
namespace {

// A dialog waits for a person, so it gets no time limit. A clipboard tool
// reads its input and then serves the clipboard from a background copy of
// itself; one that is still running after this long (a compositor or X
// server that never answers) is not going to finish.
constexpr std::chrono::milliseconds kNoLimit{0};
constexpr std::chrono::seconds kClipboardLimit{10};

// The browsers that can show the page as an app window of its own.
constexpr const char* kAppBrowsers[] = {
    "google-chrome",  "google-chrome-stable",  "chromium",      "chromium-browser",
    "microsoft-edge", "microsoft-edge-stable", "brave-browser", "vivaldi",
};

// The last line the tool wrote to its error stream, which is where dialog and
// clipboard tools say what went wrong (no display, no compositor...).
std::string lastLine(const std::string& text) {
  auto end = text.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return "";
  auto start = text.rfind('\n', end);
  start = start == std::string::npos ? 0 : start + 1;
  auto line = text.substr(start, end + 1 - start);
  constexpr size_t kMax = 300;
  if (line.size() > kMax) line = line.substr(0, kMax) + "...";
  return line;
}

Error toolFailure(const std::string& name, const ToolRun& run) {
  std::string why;
  if (run.status >= 0) {
    why = fmt::format("exit status {}", run.status);
  } else {
    const char* sig = run.signal != 0 ? sigabbrev_np(run.signal) : nullptr;
    why = sig != nullptr ? fmt::format("killed by SIG{}", sig) : "killed by a signal";
  }
  auto detail = lastLine(run.err);
  if (!detail.empty()) why += " (" + detail + ")";
  return Error(fmt::format("{} failed: {}", name, why));
}

std::string trimLineFeeds(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

Result<std::string> dialog(const std::vector<std::string>& zenityArgs,
                           const std::vector<std::string>& kdialogArgs) {
  std::string name = "zenity";
  const std::vector<std::string>* args = &zenityArgs;
  auto path = lookPath(name);
  if (!path) {
    name = "kdialog";
    args = &kdialogArgs;
    path = lookPath(name);
  }
  if (!path) return fail("No file dialog on this computer: install zenity (or kdialog).");

  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args->begin(), args->end());
  auto run = runTool(*path, argv, std::nullopt, kNoLimit);
  if (!run) return fail(run.error());
  // Both tools exit with 1 when the user cancels or closes the dialog.
  if (run->status == 1) return std::string();
  if (run->status != 0) return fail(toolFailure(name, *run));
  return trimLineFeeds(std::move(run->out));
}

Result<std::string> pickFile(const std::string& title) {
  return dialog({"--file-selection", "--title", title}, {"--title", title, "--getopenfilename", "."});
}

Result<std::vector<std::string>> pickFiles(const std::string& title) {
  auto out = dialog({"--file-selection", "--multiple", "--separator", "\n", "--title", title},
                    {"--title", title, "--multiple", "--separate-output", "--getopenfilename", "."});
  if (!out) return fail(out.error());
  std::vector<std::string> paths;
  if (out->empty()) return paths;
  std::string_view rest = *out;
  while (true) {
    auto lf = rest.find('\n');
    paths.emplace_back(rest.substr(0, lf));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return paths;
}

Result<std::string> pickSave(const std::string& title, const std::string& name) {
  return dialog({"--file-selection", "--save", "--confirm-overwrite", "--filename", name, "--title", title},
                {"--title", title, "--getsavefilename", name});
}

Result<void> setClipboard(const std::string& text) {
  struct Tool {
    const char* name;
    std::vector<std::string> args;
  };
  const Tool tools[] = {
      {"wl-copy", {}},
      {"xclip", {"-selection", "clipboard"}},
      {"xsel", {"--clipboard", "--input"}},
  };
  for (const auto& tool : tools) {
    auto path = lookPath(tool.name);
    if (!path) continue;
    // Only the first tool found runs; when it fails, its error is the answer.
    std::vector<std::string> argv{tool.name};
    argv.insert(argv.end(), tool.args.begin(), tool.args.end());
    auto run = runTool(*path, argv, std::string_view(text), kClipboardLimit);
    if (!run) return fail(run.error());
    if (run->status != 0) return fail(toolFailure(tool.name, *run));
    return {};
  }
  return fail("No clipboard tool on this computer: install wl-clipboard or xclip.");
}

void openAppWindow(const std::string& link) {
  for (const char* browser : kAppBrowsers) {
    if (!lookPath(browser)) continue;
    // An app window has no tabs or address bar; "--new-window" keeps a
    // running browser from folding the page into one of its open windows.
    if (startDetached(browser, {"--app=" + link, "--window-size=1280,800", "--new-window"})) return;
  }
  // The user's default browser; if even this fails the launch link printed
  // at start still works.
  (void)startDetached("xdg-open", {link});
}

}  // namespace zq::app
