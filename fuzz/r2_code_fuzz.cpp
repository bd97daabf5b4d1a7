// r2modman codes and their mod lists come from a service anyone can write to. The input is
// taken three ways: as a code text, as the zip archive inside a code, and as export.r2x
// itself; a mod list that reads must also survive being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/util.hpp"
#include "sync/r2_code.hpp"
#include "sync/r2_yaml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)tovik::parse_r2_code(input);
  (void)tovik::parse_r2_code("#r2modman\n" + tovik::base64_encode(input));

  auto record = tovik::read_r2_export(input);
  if (!record) return 0;
  auto text = tovik::write_r2_export(*record);
  if (!text) return 0;  // e.g. a name the writer cannot take
  auto again = tovik::read_r2_export(*text);
  if (!again || !(*again == *record)) std::abort();
  return 0;
}
