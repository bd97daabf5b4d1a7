/*
 * Asks an update endpoint for a JSON manifest, decides whether it announces a version newer than
 * the running one, and fetches the package into memory. The manifest is streamed into a
 * size-capped buffer and then read into a Release, which carries the address for the download and
 * the signature for the check that follows it. The download uses the same kind of buffer but does
 * not look at the signature, so its bytes have to pass verify_signature before they are installed.
 * Failures come back as message strings, while having no update is a success with an empty
 * optional.
 */
#include "updater/updater.hpp"

#include "core/json.hpp"

namespace tovik::updater {

namespace {

// Checks an RFC 3339 date-time; the message says what is wrong with it.
std::optional<std::string> rfc3339_problem(std::string_view s) {
  static const std::string premature = "premature end of input";
  static const std::string invalid = "input contains invalid characters";
  static const std::string range = "input is out of range";
  // Shared cursor: both helpers below move it forward as they accept characters, so the calls must
  // stay in the order of the format.
  size_t i = 0;
  // Reads exactly `n` digits. Running out of text and meeting a wrong character give different
  // messages: "20" is premature, "20x4" is invalid.
  auto digits = [&](size_t n, int& out) -> std::optional<std::string> {
    out = 0;
    for (size_t k = 0; k < n; ++k, ++i) {
      if (i >= s.size()) return premature;
      if (s[i] < '0' || s[i] > '9') return invalid;
      out = out * 10 + (s[i] - '0');
    }
    return std::nullopt;
  };
  auto expect = [&](std::string_view chars) -> std::optional<std::string> {
    if (i >= s.size()) return premature;
    if (chars.find(s[i]) == std::string_view::npos) return invalid;
    ++i;
    return std::nullopt;
  };
  int year, month, day, hour, minute, second;
  if (auto e = digits(4, year)) return e;
  if (auto e = expect("-")) return e;
  if (auto e = digits(2, month)) return e;
  if (auto e = expect("-")) return e;
  if (auto e = digits(2, day)) return e;
  if (auto e = expect("Tt ")) return e;
  if (auto e = digits(2, hour)) return e;
  if (auto e = expect(":")) return e;
  if (auto e = digits(2, minute)) return e;
  if (auto e = expect(":")) return e;
  if (auto e = digits(2, second)) return e;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A point needs at least one digit after it: text ending in "00." is premature, "00.Z" is
    // invalid.
    if (i == start) return i >= s.size() ? premature : invalid;
  }
  // The offset is mandatory; a time without Z or a signed offset counts as cut short.
  if (i >= s.size()) return premature;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else {
    if (auto e = expect("+-")) return e;
    int oh, om;
    if (auto e = digits(2, oh)) return e;
    if (auto e = expect(":")) return e;
    if (auto e = digits(2, om)) return e;
    // The offset's range is tested while parsing, so a bad offset is reported before trailing
    // input or a bad date.
    if (oh > 23 || om > 59) return range;
  }
  if (i != s.size()) return std::string("trailing input");
  // February is listed with 29 days, and the leap test below takes the last one away in common
  // years: 2000 and 2024 keep it, 1900 and 2023 do not.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month tests come first and stop the expression, so kDays is never indexed outside 0 to 11.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) {
    return range;
  }
  // Second 60 is allowed for leap seconds, in whatever minute it appears.
  if (hour > 23 || minute > 59 || second > 60) return range;
  return std::nullopt;
}

// The standard reason phrase of every registered status a failed answer can carry.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // An empty phrase makes status_text give the bare number: 404 becomes "404 Not Found", 499
    // stays "499".
    default: return "";
  }
}

std::string status_text(long status) {
  std::string s = std::to_string(status);
  auto reason = reason_phrase(status);
  if (!reason.empty()) s += " " + std::string(reason);
  return s;
}

std::string too_large(std::string_view what, uint64_t max_bytes) {
  // Whole multiples of 1048576 are shown in MiB, so a cap of 52428800 reads "50 MiB"; other caps
  // are given exactly in bytes rather than rounded.
  return max_bytes % (uint64_t{1} << 20) == 0
             ? fill("The update {} is larger than {} MiB", {what, std::to_string(max_bytes >> 20)})
             : fill("The update {} is larger than {} bytes", {what, std::to_string(max_bytes)});
}

// Receives a whole body of at most `max_bytes`: an announced or received length above it is
// refused without reading further.
struct CappedBody {
  CappedBody(uint64_t cap, std::string_view name) : max_bytes(cap), what(name) {}
  uint64_t max_bytes;
  std::string what;
  std::string bytes;
  // The announced length, or 0 when the answer gives none. It serves the early refusal and the
  // progress display; the real limit is enforced piece by piece.
  uint64_t total = 0;
  // Set when a callback turns the answer down. Callers look at it before the stream's own result,
  // so that this reason is the one reported.
  std::optional<std::string> refused;

  bool head(const HttpResponse& h) {
    // An answer without a length passes here and is held to the cap by piece() alone.
    total = h.content_length().value_or(0);
    if (total > max_bytes) {
      refused = too_large(what, max_bytes);
      return false;
    }
    return true;
  }
  bool piece(std::string_view p) {
    // Written as a subtraction so that a sum cannot overflow. It cannot wrap either, because
    // `bytes` never grows past the cap: with a cap of 10 and 8 bytes held, a piece of 2 fits and
    // one of 3 is refused whole.
    if (p.size() > max_bytes - bytes.size()) {
      refused = too_large(what, max_bytes);
      return false;
    }
    bytes.append(p);
    return true;
  }
};

// A JSON-layer error as the self-updater's message.
std::unexpected<std::string> bad(const AppError& e) { return std::unexpected(e.detail()); }

}  // namespace

const std::vector<std::string_view>& platform_keys() {
  // Order is preference: read_manifest takes the first key the manifest has, so a Linux x86-64
  // build uses its own entry before the Windows one.
  static const std::vector<std::string_view> keys = {
#if defined(__linux__) && defined(__x86_64__)
      "linux-x86_64",
#endif
      "windows-x86_64",
  };
  return keys;
}

Outcome<std::optional<Release>> read_manifest(std::string_view body, std::string_view current) {
  // The manifest is validated in full before the versions are compared, so a malformed one is an
  // error even when it announces nothing newer.
  auto parsed = json::parse(body);
  if (!parsed) return bad(parsed.error());
  auto obj = json::Object::open(*parsed, "struct RemoteRelease");
  if (!obj) return bad(obj.error());

  Release r;
  r.current = std::string(current);
  // `name` is accepted in place of `version`.
  auto version_key = obj->get("version");
  if (!version_key) return bad(version_key.error());
  auto name_key = obj->get("name");
  if (!name_key) return bad(name_key.error());
  if (!*version_key && !*name_key) return bad(obj->missing("version"));
  // `version` wins when both are there. A `version` that is present but unusable is an error;
  // `name` is not tried as a second chance.
  auto version = obj->text(*version_key ? "version" : "name");
  if (!version) return bad(version.error());
  auto parsed_version = parse_version(*version);
  if (!parsed_version) return std::unexpected(fill("invalid value for `version`: {}", {parsed_version.error()}));
  // Keeps the text as announced, not a normalised form of the parsed version; the parsed one
  // serves only the comparison at the end.
  r.version = *version;

  auto notes = obj->opt_text("notes");
  if (!notes) return bad(notes.error());
  r.notes = *notes;
  auto pub_date = obj->opt_text("pub_date");
  if (!pub_date) return bad(pub_date.error());
  if (*pub_date) {
    // A missing date is fine, but one that is present has to be well formed, or the whole manifest
    // is refused.
    if (auto problem = rfc3339_problem(**pub_date)) {
      return std::unexpected(fill("invalid value for `pub_date`: {}", {*problem}));
    }
  }
  r.pub_date = *pub_date;

  // Two layouts are accepted: a `platforms` object with one entry per platform, or `url` and
  // `signature` at the top level. Once `platforms` is there, the top-level fields are not used as
  // a fallback.
  auto platforms = obj->get_opt("platforms");
  if (!platforms) return bad(platforms.error());
  if (*platforms) {
    auto map = json::Object::open(**platforms, "a map", obj->pos_of("platforms"));
    if (!map) return bad(map.error());
    const json::Value* entry = nullptr;
    for (auto name : platform_keys()) {
      auto e = map->get(name);
      if (!e) return bad(e.error());
      if (*e) {
        entry = *e;
        break;
      }
    }
    if (!entry) {
      // Names the last key, which is the Windows one in every build, even where a Linux key was
      // tried first.
      return std::unexpected(fill("the platform `{}` was not found in the response `platforms` object",
                                  {platform_keys().back()}));
    }
    auto platform = json::Object::open(*entry, "struct ReleaseManifestPlatform");
    if (!platform) return bad(platform.error());
    auto url = platform->text("url");
    if (!url) return bad(url.error());
    auto signature = platform->text("signature");
    if (!signature) return bad(signature.error());
    r.url = std::move(*url);
    r.signature = std::move(*signature);
  } else {
    auto url = obj->opt_text("url");
    if (!url) return bad(url.error());
    // These fields are read as optional to give messages of their own; in this layout both are
    // still required.
    if (!*url) return std::unexpected(std::string("the `url` field was not set on the updater response"));
    auto signature = obj->opt_text("signature");
    if (!signature) return bad(signature.error());
    if (!*signature) return std::unexpected(std::string("the `signature` field was not set on the updater response"));
    r.url = std::move(**url);
    r.signature = std::move(**signature);
  }

  auto running = parse_version(current);
  if (!running) return std::unexpected(fill("invalid running version: {}", {running.error()}));
  // Strictly newer only: with 0.2.3 running, a manifest for 0.2.3 or 0.2.2 gives an empty result,
  // so neither a reinstall nor a downgrade is offered.
  if (!(*parsed_version > *running)) return std::optional<Release>();
  return std::optional<Release>(std::move(r));
}

Outcome<std::optional<Release>> check(HttpClient& client, std::string_view endpoint, std::string_view current) {
  // Refused before a request is made. `https_only` below carries the same demand into the client,
  // and the prefix test is case-sensitive.
  if (!endpoint.starts_with("https://")) {
    return std::unexpected(std::string("The configured updater endpoint must use a secure protocol like `https`."));
  }
  HttpRequest req;
  req.url = std::string(endpoint);
  req.https_only = true;
  req.headers = {{"Accept", "application/json"}};
  CappedBody body(kMaxManifestBytes, "manifest");
  long status = 0;
  auto res = client.stream(
      req,
      [&](const HttpResponse& head) {
        // Declining here keeps the bodies of 204 and of failed answers out of the buffer; the
        // status is judged after the stream has ended.
        status = head.status;
        // Only a successful answer's body is read.
        return head.status >= 200 && head.status <= 299 && head.status != 204 && body.head(head);
      },
      [&](std::string_view piece) { return body.piece(piece); });
  // Comes before the stream's result, so an oversized manifest is reported as such and not as a
  // stopped transfer.
  if (body.refused) return std::unexpected(*body.refused);
  if (!res) return std::unexpected(res.error().detail());
  status = res->status;
  // 204 is the endpoint's way to say there is no update. It has to be handled before the range
  // test, which would let it through to the JSON reader with an empty body.
  if (status == 204) return std::optional<Release>();
  if (status < 200 || status > 299) {
    return std::unexpected(
        fill("Update endpoint did not respond with a successful status code: {}", {status_text(status)}));
  }
  return read_manifest(body.bytes, current);
}

Outcome<std::string> download(HttpClient& client, std::string_view url, const ProgressFn& progress,
                              uint64_t max_bytes) {
  HttpRequest req;
  req.url = std::string(url);
  req.https_only = true;  // the package and every redirect of it
  req.headers = {{"Accept", "application/octet-stream"}};
  CappedBody body(max_bytes, "package");
  auto res = client.stream(
      req,
      [&](const HttpResponse& head) {
        if (head.status < 200 || head.status > 299) {
          // The status message travels through `refused`, the same way as a size refusal, and the
          // body of a failed answer is not read.
          body.refused = fill("Download request failed with status: {}", {status_text(head.status)});
          return false;
        }
        return body.head(head);
      },
      [&](std::string_view piece) {
        if (!body.piece(piece)) return false;
        // Called after the piece has been stored, so the first number includes it. The second is 0
        // when the length is unknown, so a callback must not divide by it unchecked.
        if (progress) progress(body.bytes.size(), body.total);
        return true;
      });
  if (body.refused) return std::unexpected(*body.refused);
  if (!res) return std::unexpected(res.error().detail());
  // Moved out to avoid a second copy of a package that may be large.
  return std::move(body.bytes);
}

}  // namespace tovik::updater
