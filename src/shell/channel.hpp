// What both front ends share for a call from the page: the key check, the shell services
// and the hand-over to the dispatcher.
#pragma once
#include <string>
#include <string_view>

#include "lib/app.hpp"
#include "lib/dispatch.hpp"

namespace tovik {

// The window's own services; browser mode has none.
class ShellServices {
 public:
  virtual ~ShellServices() = default;
  // Answers the chosen path, or null when cancelled.
  virtual void open_dialog(bool folder, const std::string& title, Respond respond) = 0;
  // Answers whether the desktop was handed the notification.
  virtual Result<bool> notify(const std::string& title, const std::string& body) = 0;
  virtual Status open_url(const std::string& url) = 0;
  virtual Status reveal(const std::string& path) = 0;
};

// Runs one call: a shell service ("shell_…") or a command. `respond` is called exactly once,
// on the caller's thread for synchronous work and on a worker thread for a task.
void handle_call(App& app, ShellServices* services, const std::string& name, std::string_view args_json,
                 Respond respond);

// Compares the given key with the run's key in constant time.
[[nodiscard]] bool key_matches(std::string_view expected, std::string_view given);

inline constexpr std::string_view kNotInBrowser = "Not available in browser mode";
inline constexpr std::string_view kOpenerRefused = "Not allowed to open {}: only mailto:, tel:, http:// and https:// addresses";

}  // namespace tovik
