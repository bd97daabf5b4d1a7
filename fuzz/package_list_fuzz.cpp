// The Thunderstore package list reader. It must accept exactly the JSON that the record
// reader accepts (both follow one grammar), fail with a placed message, and build an index
// that keeps its own promises.
#include "core/json.hpp"
#include "support.hpp"
#include "thunderstore/index.hpp"
#include "thunderstore/names.hpp"

using namespace tovik;

namespace {

// The list reader's own refusals of a record, as opposed to faults of the JSON text.
bool is_record_fault(std::string_view message) {
  for (std::string_view form : {"invalid type: ", "invalid value: ", "missing field `", "duplicate field `",
                                "number out of range", "out of memory"}) {
    if (message.starts_with(form)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  auto index = thunderstore::parse_index(text);
  auto dom = json::parse(text);
  bool too_deep = !dom && dom.error().detail().starts_with("recursion limit exceeded");
  if (!index) {
    const std::string& got = index.error().detail();
    if (got.find(" at line ") == std::string::npos) fuzz::broken("a fault without its place", got);
    if (is_record_fault(got)) return 0;
    // A fault of the text itself: worded and placed as the record reader does.
    if (dom) fuzz::broken("the list reader refused valid JSON", got);
    if (!too_deep && got != dom.error().detail())
      fuzz::broken("the readers place a fault apart", got + "\n" + dom.error().detail());
    return 0;
  }
  if (!dom && !too_deep) fuzz::broken("the list reader took text that is not JSON", dom.error().detail());

  const auto& ix = *index;
  if (ix.lowered.size() != ix.entries.size()) fuzz::broken("lowered texts out of step");
  if (ix.by_name.size() > ix.entries.size()) fuzz::broken("more names than entries");
  uint64_t listed = 0;
  for (const auto& p : ix.entries) {
    if (p.versions.empty()) fuzz::broken("a package without versions was kept", p.full_name);
    if (!thunderstore::is_valid_full_name(p.full_name)) fuzz::broken("an invalid full name was kept", p.full_name);
    if (thunderstore::find_package(ix, p.full_name) == nullptr)
      fuzz::broken("a kept package is not found", p.full_name);
    listed += p.categories.size();
  }
  uint64_t counted = 0;
  for (size_t i = 0; i < ix.categories.size(); ++i) {
    counted += ix.categories[i].count;
    if (i > 0 && ix.categories[i].count > ix.categories[i - 1].count) fuzz::broken("categories out of order");
  }
  if (counted != listed) fuzz::broken("category counts do not add up");
  return 0;
}
