/*
 * Switches the language: "en" selects English, any other text deselects it; answers JSON null.
 */
#include "lib/core_commands.hpp"

namespace tovik {

Result<std::string> cmd_set_language(CommandContext&, const Args& args) {
  auto lang = args.text("lang");
  if (!lang) return fail(lang.error());
  set_english(*lang == "en");
  return std::string("null");
}

}  // namespace tovik
