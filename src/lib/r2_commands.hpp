// r2modman profile codes: the export stores a profile's code on Thunderstore's legacy profile
// service and answers the key it is kept under; the import fetches the code of a key and
// makes a new profile from it. Both are tasks.
#pragma once
#include "lib/command.hpp"

namespace tovik {

// Takes no lock and sends no events: it only reads the profile and its config folder.
Result<std::string> cmd_r2_export_code(CommandContext& ctx, const Args& args);
// Holds `profile_lock` throughout and reports "progress", ended by "progress-done" however it ends.
Result<std::string> cmd_r2_import_code(CommandContext& ctx, const Args& args);

}  // namespace tovik
