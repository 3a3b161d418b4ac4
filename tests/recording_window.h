// A Window that records what is asked of it and answers from a script, for
// tests of code that shows dialogs, uses the clipboard or emits events.
#pragma once

#include <deque>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zqconnect/window.h"

namespace zq::testing {

class RecordingWindow : public Window {
 public:
  struct Dialog {
    std::string kind;  // "open", "open-many" or "save"
    std::string title;
    std::string name;  // the proposed file name of a save dialog
  };

  void Emit(const std::string& name, const std::vector<Json>& data) override {
    std::lock_guard lock(mu);
    events.emplace_back(name, dumpJSON(Json(data)));
  }
  Result<std::string> OpenFile(const std::string& title) override {
    std::lock_guard lock(mu);
    dialogs.push_back({"open", title, ""});
    return nextAnswer();
  }
  Result<std::vector<std::string>> OpenFiles(const std::string& title) override {
    std::lock_guard lock(mu);
    dialogs.push_back({"open-many", title, ""});
    auto answer = nextAnswer();
    if (!answer) return fail(answer.error());
    if (answer->empty()) return std::vector<std::string>{};
    return std::vector<std::string>{*answer};
  }
  Result<std::string> SaveFile(const std::string& title, const std::string& name) override {
    std::lock_guard lock(mu);
    dialogs.push_back({"save", title, name});
    return nextAnswer();
  }
  Result<void> SetClipboard(const std::string& text) override {
    std::lock_guard lock(mu);
    if (clipboardError) return fail(*clipboardError);
    clipboard = text;
    return {};
  }

  // The next dialog answers with this path ("" is a cancel).
  void answer(std::string path) {
    std::lock_guard lock(mu);
    answers.push_back(Result<std::string>(std::move(path)));
  }
  // The next dialog fails with this error.
  void answerError(std::string error) {
    std::lock_guard lock(mu);
    answers.push_back(fail(std::move(error)));
  }

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<Dialog> dialogs;
  std::string clipboard;
  std::optional<std::string> clipboardError;

 private:
  Result<std::string> nextAnswer() {
    if (answers.empty()) return std::string();
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  std::deque<Result<std::string>> answers;
};

}  // namespace zq::testing
