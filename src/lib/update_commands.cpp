#include "lib/update_commands.hpp"

#include <curl/curl.h>

#include <mutex>

#include "core/text.hpp"
#include "settings/settings.hpp"
#include "updater/config.hpp"

namespace tovik {

namespace {

constexpr Text kUpdateError{"Aktualizacja Tovika: {}", "Tovik update: {}"};
constexpr Text kNoUpdate{"Nie ma aktualizacji do zainstalowania", "There is no update to install"};
constexpr Text kDownloading{"Pobieram nową wersję Tovika…", "Downloading the new Tovik version…"};

std::mutex g_services_mutex;
UpdateServices g_services = default_update_services();

UpdateServices services() {
  std::lock_guard lk(g_services_mutex);
  return g_services;
}

AppError update_error(std::string_view message) { return AppError::msg(kUpdateError, {whole(message)}); }

// The manifest address: checked as a URL here, its scheme by the self-updater.
Result<std::string> manifest_address(std::string server) {
  while (!server.empty() && server.back() == '/') server.pop_back();
  std::string address = fill("{}/updates/latest.json", {server});
  CURLU* u = curl_url();
  if (!u) return fail(update_error("out of memory"));
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return fail(update_error(curl_url_strerror(rc)));
  return address;
}

// The self-updater's own client: the same options as the shared one.
Result<std::shared_ptr<HttpClient>> updater_client(const AppState& state) {
  auto client = HttpClient::create(state.client ? state.client->options() : HttpOptions{});
  if (!client) return fail(update_error(client.error().detail()));
  return client;
}

}  // namespace

UpdateServices default_update_services() {
  return {std::string(updater::kPubkey), updater::install_and_exit};
}

void set_update_services(UpdateServices s) {
  std::lock_guard lk(g_services_mutex);
  g_services = std::move(s);
}

Result<std::string> cmd_check_app_update(CommandContext& ctx, const Args&) {
  UpdateServices svc = services();
  std::string server = load_settings(ctx.state.data_dir).syncServer;
  auto address = manifest_address(std::move(server));
  if (!address) return fail(address.error());
  auto client = updater_client(ctx.state);
  if (!client) return fail(client.error());
  auto found = updater::check(**client, *address, updater::kPackageInfo.version);
  if (!found) return fail(update_error(found.error()));

  std::shared_ptr<updater::Release> release;
  if (*found) release = std::make_shared<updater::Release>(std::move(**found));
  {
    std::lock_guard lk(ctx.pending.mutex);
    ctx.pending.release = release;
  }
  if (!release) return std::string("null");
  json::Value offer = json::Value::object();
  offer["version"] = release->version;
  offer["current"] = release->current;
  if (release->notes && !is_blank(*release->notes)) {
    offer["notes"] = *release->notes;
  } else {
    offer["notes"] = nullptr;
  }
  return json::compact(offer);
}

Result<std::string> cmd_install_app_update(CommandContext& ctx, const Args&) {
  std::shared_ptr<updater::Release> release;
  {
    // Taken out first: a failed install needs a new check before it can run again.
    std::lock_guard lk(ctx.pending.mutex);
    release = std::move(ctx.pending.release);
    ctx.pending.release.reset();
  }
  if (!release) return fail(AppError::msg(kNoUpdate));
  UpdateServices svc = services();

  auto client = updater_client(ctx.state);
  if (!client) return fail(client.error());
  const AppState& state = ctx.state;
  // A started installer restarts the program with the bar still up; a failure ends the bar.
  bool reported = false;
  auto stopped = [&](std::string_view why) {
    if (reported) emit_progress_done(state);
    return fail(update_error(why));
  };
  auto bytes = updater::download(**client, release->url, [&](uint64_t done, uint64_t total) {
    reported = true;
    emit_progress(state, say(kDownloading), done, total);
  });
  if (!bytes) return stopped(bytes.error());

  // Nothing of the package runs unless its signature holds.
  if (auto ok = updater::verify_signature(*bytes, release->signature, svc.pubkey, release->version); !ok) {
    return stopped(ok.error());
  }
  if (!svc.install) return stopped("no installer is available");
  if (auto started = svc.install(*release, *bytes); !started) return stopped(started.error());
  // Only an installer that does not end the program comes back here.
  return std::string("null");
}

}  // namespace tovik
