// The program's entry and start-up: the application object that every front end (the window,
// browser mode) shares, the start-up hook and the data-folder migration.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "core/error.hpp"
#include "core/http.hpp"
#include "lib/dispatch.hpp"
#include "core/app_state.hpp"
#include "shell/context.hpp"

namespace tovik {

// Builds the application and runs it until its window closes (or, in browser mode, until
// the process is stopped). `main` only calls this.
int run(int argc, char** argv);

// What the shell keeps for the whole run. `pending` and `state` are registered by
// `setup_app`; `dispatcher` exists once both are there. Nothing is replaced afterwards.
struct App {
  AppContext context;
  std::string key;                      // the per-run key the page presents with every command
  std::shared_ptr<EventSink> events;    // the front end's event channel
  std::unique_ptr<PendingUpdate> pending;
  std::unique_ptr<AppState> state;
  std::unique_ptr<Dispatcher> dispatcher;
  ~App();
};

struct AppFolders {
  std::filesystem::path data_dir;   // $XDG_DATA_HOME/Tovik
  std::filesystem::path older_dir;  // $XDG_DATA_HOME/<application identifier>
};

// The user's data folders: $XDG_DATA_HOME, else ~/.local/share.
[[nodiscard]] Result<AppFolders> default_app_folders(const AppConfig& config);

struct SetupOptions {
  AppFolders folders;
  HttpOptions http;  // tests only fill connect_to, ca_file and a shorter stall_timeout
  // The migration's rename; tests make it fail to reach the copy.
  std::function<void(const std::filesystem::path&, const std::filesystem::path&, std::error_code&)> rename =
      [](const auto& from, const auto& to, std::error_code& ec) { std::filesystem::rename(from, to, ec); };
};

// The start-up hook: the pending-update slot, the data folder (migrated from the older
// folder when only that exists), its "cache" folder, the message language from the settings,
// the shared HTTP client, the application state with this copy's record (core/app_state.hpp)
// and the dispatcher. When a run may have been cut short since the last look, what a killed
// install or download left undone and removed (install/staging.hpp) with the temporary files
// of any write a kill cut short.
[[nodiscard]] Status setup_app(App& app, const SetupOptions& options);

// Copies a folder tree; links are copied as links, never followed into. Stops at the
// first error, leaving what was copied.
[[nodiscard]] Status copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

// The per-run key: 16 secure random bytes as 20 characters of Z85.
[[nodiscard]] Result<std::string> make_run_key();
[[nodiscard]] std::string z85_encode(std::span<const uint8_t> bytes);  // length a multiple of 4

// The shell's fixed stop texts.
inline constexpr std::string_view kBuildFailed = "błąd podczas uruchamiania aplikacji";
inline constexpr std::string_view kSetupFailed = "Failed to setup app: ";
inline constexpr std::string_view kSetupHookFailed = "error encountered during setup hook: ";
inline constexpr std::string_view kThreadFailed = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kNoDisplay = "cannot open the display";
// The line that follows kNoDisplay: the way to run on a machine without one.
inline constexpr std::string_view kNoDisplayHint =
    "No display was found. To use Tovik in a browser instead, start it as `tovik --serve` and open the "
    "address it prints.";

// The shell's texts about the data folder (English only, like every text of the shell).
namespace folder_text {
inline constexpr std::string_view no_home =
    "cannot find the data folder: neither XDG_DATA_HOME (an absolute path) nor HOME is set";
inline constexpr std::string_view cannot_create = "cannot create the data folder {}: {}";
inline constexpr std::string_view cannot_copy = "cannot copy the older data folder {} into {}: {}";
inline constexpr std::string_view not_a_folder = "{} is a file, not a folder";
}  // namespace folder_text

}  // namespace tovik
