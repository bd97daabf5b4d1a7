// The places where a kill must leave the files and the records in agreement: each calls
// `crash_point` with its name, and a test's hook may stop the process there.
#pragma once
#include <string_view>

namespace tovik {

void crash_point(std::string_view name);

// Tests only: `hook` runs at every crash point from now on (nullptr: none).
void set_crash_point_hook(void (*hook)(std::string_view name));

}  // namespace tovik
