// How the program reaches the page and the desktop, whichever window mode runs.
#pragma once

#include <string>
#include <vector>

#include "zqconnect/error.h"
#include "zqconnect/json.h"

namespace zq {

// Every operation may be called from any thread.
class Window {
 public:
  virtual ~Window() = default;
  // Sends the event `name` with `data` to every open page.
  virtual void Emit(const std::string& name, const std::vector<Json>& data) = 0;
  // One existing file; "" when the user cancels.
  virtual Result<std::string> OpenFile(const std::string& title) = 0;
  // Several files; an empty list when the user cancels.
  virtual Result<std::vector<std::string>> OpenFiles(const std::string& title) = 0;
  // Where to save, proposing `name`; "" when the user cancels.
  virtual Result<std::string> SaveFile(const std::string& title, const std::string& name) = 0;
  virtual Result<void> SetClipboard(const std::string& text) = 0;
};

}  // namespace zq
