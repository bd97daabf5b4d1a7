// Commands of the package catalogue: loading the index, search and details. All are tasks.
#pragma once
#include "lib/command.hpp"

namespace tovik {

Result<std::string> cmd_load_index(CommandContext& ctx, const Args& args);
Result<std::string> cmd_search_packages(CommandContext& ctx, const Args& args);
Result<std::string> cmd_package_details(CommandContext& ctx, const Args& args);

}  // namespace tovik
