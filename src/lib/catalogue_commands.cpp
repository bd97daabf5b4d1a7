/*
 * Answers calls about the package index. Each command reads its arguments in a fixed order and
 * stops at the first bad one, so a malformed call fails before the index is asked for. The index
 * then comes from the shared state, and the answer is built from it.
 */
#include "lib/catalogue_commands.hpp"

#include "thunderstore/cache.hpp"
#include "thunderstore/search.hpp"

namespace tovik {

namespace ts = thunderstore;

Result<std::string> cmd_load_index(CommandContext& ctx, const Args& args) {
  auto force = args.boolean("force");
  if (!force) return fail(force.error());
  auto index = *force ? ts::reload_index(ctx.state) : ts::ensure_index(ctx.state);
  if (!index) return fail(index.error());
  return ts::write_index_info(ts::index_info(**index));
}

Result<std::string> cmd_search_packages(CommandContext& ctx, const Args& args) {
  auto query = args.text("query");
  if (!query) return fail(query.error());
  auto category = args.opt_text("category");
  if (!category) return fail(category.error());
  auto sort = args.text("sort");
  if (!sort) return fail(sort.error());
  auto offset = args.u64("offset");
  if (!offset) return fail(offset.error());
  auto limit = args.u64("limit");
  if (!limit) return fail(limit.error());
  auto index = ts::ensure_index(ctx.state);
  if (!index) return fail(index.error());
  // An absent or null category arrives here as an empty optional, while a missing `sort`, `offset`
  // or `limit` has already failed the call.
  ts::SearchRequest req{*query, std::move(*category), *sort, *offset, *limit};
  return ts::write_search_result(ts::search_packages(**index, req));
}

Result<std::string> cmd_package_details(CommandContext& ctx, const Args& args) {
  auto names = args.texts("names");
  if (!names) return fail(names.error());
  auto index = ts::ensure_index(ctx.state);
  if (!index) return fail(index.error());
  return ts::package_details(**index, *names);
}

}  // namespace tovik
