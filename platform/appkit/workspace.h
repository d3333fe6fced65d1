// NSWorkspace: opening URLs with the desktop's default handler and finding that handler.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/url.h"

namespace platform::appkit {

class Workspace {
 public:
  virtual ~Workspace() = default;

  // The process's workspace: the desktop's, unless a test installed another.
  static std::shared_ptr<Workspace> sharedWorkspace();
  // Null restores the desktop's.
  static void setSharedWorkspace(std::shared_ptr<Workspace> workspace);

  // True when a handler took the URL.
  virtual bool openURL(const URL& url) = 0;
  // The same, answered through `completion` on a thread of the workspace's choosing. The
  // default answers from openURL at once, on the caller's thread.
  virtual void openURLWithCompletion(const URL& url, std::function<void(bool)> completion);
  // The application that would open `url`, or none.
  virtual std::optional<std::filesystem::path> URLForApplicationToOpenURL(const URL& url) = 0;
  // The same, answered through `completion` on a thread of the workspace's choosing. The
  // default answers from URLForApplicationToOpenURL at once, on the caller's thread.
  virtual void URLForApplicationToOpenURLWithCompletion(
      const URL& url, std::function<void(std::optional<std::filesystem::path>)> completion);
};

// The freedesktop tools: `xdg-open URL` opens, and `xdg-mime query default
// x-scheme-handler/<scheme>` (for file URLs, the default of the file's type) names the
// handler's desktop entry, looked up under the XDG data folders. Programs run without a shell.
// Both calls wait for their program: callers keep them off the main queue. An open is answered
// by the opener's exit status, however long the handler takes to accept the URL; a MIME query
// still running after five seconds names no handler. openURLWithCompletion and
// URLForApplicationToOpenURLWithCompletion wait for their programs on a thread of their own
// that the process's exit never waits for: the programs are no work of ours, and an answer
// that comes after the quit is dropped.
class XdgWorkspace : public Workspace {
 public:
  struct Programs {
    std::string open = "xdg-open";
    std::string mime = "xdg-mime";
    // Where desktop entries are looked for; empty: the XDG data folders of the environment.
    std::vector<std::filesystem::path> dataFolders;
  };
  XdgWorkspace() = default;
  explicit XdgWorkspace(Programs programs) : programs_(std::move(programs)) {}

  bool openURL(const URL& url) override;
  void openURLWithCompletion(const URL& url, std::function<void(bool)> completion) override;
  std::optional<std::filesystem::path> URLForApplicationToOpenURL(const URL& url) override;
  void URLForApplicationToOpenURLWithCompletion(
      const URL& url,
      std::function<void(std::optional<std::filesystem::path>)> completion) override;

 private:
  static std::optional<std::filesystem::path> handlerFor(const Programs& programs, const URL& url);

  Programs programs_;
};

// A workspace whose handlers a test names by scheme; it records what it was asked to open.
class FakeWorkspace : public Workspace {
 public:
  void setHandler(const std::string& scheme, std::filesystem::path application);
  // Makes openURL answer false even for a handled scheme.
  void setOpenFails(bool fails);
  std::vector<std::string> opened() const;

  bool openURL(const URL& url) override;
  std::optional<std::filesystem::path> URLForApplicationToOpenURL(const URL& url) override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::filesystem::path>> handlers_;
  bool openFails_ = false;
  std::vector<std::string> opened_;
};

}  // namespace platform::appkit
