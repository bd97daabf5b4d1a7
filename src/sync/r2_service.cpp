/*
 * Stores a code text on the Thunderstore site and fetches one back by key. Both calls build an
 * HTTPS-only request and run it through `read_reply`, which judges the status before any body is
 * taken and caps the size while the body streams in. Each caller passes its own check for the
 * statuses it wants to word differently.
 */
#include "sync/r2_service.hpp"

#include <optional>

#include "core/json.hpp"
#include "core/text.hpp"
#include "sync/r2_code.hpp"
#include "thunderstore/cache.hpp"

namespace tovik {
namespace {

constexpr Text kExpired{"Kod wygasł albo nie istnieje - poproś o nowy",
                        "The code has expired or doesn't exist - ask for a new one"};

AppError status_error(long status, const std::string& url) {
  return AppError::http(say("HTTP status {} for url ({})", {std::to_string(status), url}));
}

AppError too_large(size_t limit) {
  return AppError::http(fill("error decoding response body: larger than {} bytes", {std::to_string(limit)}));
}

// The whole body of a reply with a status outside 400 to 599, at most `limit` bytes.
// `on_status` may turn a status into an error of its own first.
template <class OnStatus>
Result<std::string> read_reply(HttpClient& client, const HttpRequest& req, size_t limit, OnStatus on_status) {
  // The stream's callbacks can only say stop, so the reason for stopping is left here for the code
  // after the call.
  std::optional<AppError> error;
  std::string body;
  auto check = [&](const HttpResponse& head) -> bool {
    // The caller's check runs before the general one; otherwise a 404 would end as a plain status
    // error and never as the expired-code message.
    if (auto e = on_status(head); e) {
      error = std::move(*e);
      return false;
    }
    if (head.status >= 400 && head.status <= 599) {
      error = status_error(head.status, head.url);
      return false;
    }
    return true;
  };
  auto sent = client.stream(req, check, [&](std::string_view piece) {
    // Counted before appending, so `body` never holds more than `limit` bytes whatever length the
    // server announced.
    if (body.size() + piece.size() > limit) {
      error = too_large(limit);
      return false;
    }
    body.append(piece);
    return true;
  });
  // Looked at before `sent`: our own reason for stopping says more than the outcome of a transfer
  // we broke off.
  if (error) return fail(*error);
  if (!sent) return fail(sent.error());
  return body;
}

}  // namespace

Result<std::string> store_r2_code(HttpClient& client, std::string_view code) {
  HttpRequest req;
  req.method = "POST";
  req.url = std::string(thunderstore::kSiteOrigin) + std::string(kLegacyCreatePath);
  req.headers.emplace_back("Content-Type", "application/octet-stream");
  req.body = std::string(code);
  req.https_only = true;
  // A redirect that would carry the code elsewhere is not followed: its head is a failure.
  auto body = read_reply(client, req, kMaxLegacyKeyReplyBytes, [](const HttpResponse& head) -> std::optional<AppError> {
    // Only a 3xx reply that names a location is refused here; one without it goes on and its body
    // is read as the answer.
    if (head.status >= 300 && head.status <= 399 && head.header("location")) return status_error(head.status, head.url);
    return std::nullopt;
  });
  if (!body) return fail(body.error());
  auto decoding = [](const AppError& e) { return AppError::http("error decoding response body: " + e.detail()); };
  auto value = json::parse(*body);
  if (!value) return fail(decoding(value.error()));
  auto reply = json::Object::open(*value, "struct Key");
  if (!reply) return fail(decoding(reply.error()));
  auto key = reply->text("key");
  if (!key) return fail(decoding(key.error()));
  return key;
}

Result<std::string> fetch_r2_code(HttpClient& client, std::string_view key) {
  HttpRequest req;
  req.url = std::string(thunderstore::kSiteOrigin) + std::string(kLegacyGetPath) + std::string(key) + "/";
  req.https_only = true;
  auto body = read_reply(client, req, kMaxR2CodeBytes, [](const HttpResponse& head) -> std::optional<AppError> {
    if (head.status == 404) return AppError::msg(kExpired);
    return std::nullopt;
  });
  if (!body) return fail(body.error());
  // The bytes are made valid UTF-8 here, while the code's format is left for `parse_r2_code` to
  // judge.
  return utf8_lossy(*body);
}

}  // namespace tovik
