// The program's self-update: `check_app_update` and `install_app_update` (both tasks).
#pragma once
#include <optional>
#include <string>

#include "lib/command.hpp"
#include "updater/updater.hpp"

namespace tovik {

Result<std::string> cmd_check_app_update(CommandContext& ctx, const Args& args);
Result<std::string> cmd_install_app_update(CommandContext& ctx, const Args& args);

// What the update commands use besides the application state. The program keeps the
// built-in key and the real installer; tests hand in their own key and a recording installer.
struct UpdateServices {
  std::string pubkey;
  updater::Installer install;
};
[[nodiscard]] UpdateServices default_update_services();
void set_update_services(UpdateServices services);

}  // namespace tovik
