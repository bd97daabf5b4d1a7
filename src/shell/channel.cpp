/*
 * Routes a call from the page by its name and sends back errors found on the way. Names starting
 * with "shell_" have their arguments parsed and go to handle_shell first; those it does not know,
 * like all other names, go on to the dispatcher. key_matches stands apart and compares two keys.
 */
#include "shell/channel.hpp"

#include <openssl/crypto.h>

namespace tovik {

namespace {

Reply null_reply() { return {true, "null"}; }

Reply status_reply(const Status& s) { return s ? null_reply() : to_error_reply(s.error()); }

// The four shell services; false when `name` is none of them.
bool handle_shell(App& app, ShellServices* services, const std::string& name, const Args& args,
                  Respond& respond) {
  // This list and the branches below belong together: shell_reveal has no test of its own and is
  // whatever remains, so a new service needs both a name here and a branch.
  if (name != "shell_open_dialog" && name != "shell_notify" && name != "shell_open_url" && name != "shell_reveal") {
    return false;
  }
  auto answer = [&](Reply r) { respond(std::move(r)); };
  if (name == "shell_open_dialog") {
    auto kind = args.text("kind");
    if (!kind) return answer(to_error_reply(kind.error())), true;
    if (*kind != "file" && *kind != "folder") {
      return answer(to_error_reply(args.invalid("kind", "expected \"file\" or \"folder\""))), true;
    }
    auto title = args.text("title");
    if (!title) return answer(to_error_reply(title.error())), true;
    // Arguments are checked before the services, so a bad call gets the same error in browser mode
    // as in the window.
    if (!services) return answer(to_error_reply(AppError::msg(std::string(kNotInBrowser)))), true;
    services->open_dialog(*kind == "folder", *title, std::move(respond));
    return true;
  }
  if (name == "shell_notify") {
    auto title = args.text("title");
    if (!title) return answer(to_error_reply(title.error())), true;
    auto body = args.text("body");
    if (!body) return answer(to_error_reply(body.error())), true;
    if (!services) return answer(to_error_reply(AppError::msg(std::string(kNotInBrowser)))), true;
    auto shown = services->notify(*title, *body);
    if (!shown) return answer(to_error_reply(shown.error())), true;
    return answer({true, *shown ? "true" : "false"}), true;
  }
  if (name == "shell_open_url") {
    auto url = args.text("url");
    if (!url) return answer(to_error_reply(url.error())), true;
    if (!opener_allows(app.context, *url)) {
      return answer(to_error_reply(AppError::msg(say(kOpenerRefused, {*url})))), true;
    }
    if (!services) return answer(to_error_reply(AppError::msg(std::string(kNotInBrowser)))), true;
    return answer(status_reply(services->open_url(*url))), true;
  }
  auto path = args.text("path");
  if (!path) return answer(to_error_reply(path.error())), true;
  if (!services) return answer(to_error_reply(AppError::msg(std::string(kNotInBrowser)))), true;
  return answer(status_reply(services->reveal(*path))), true;
}

}  // namespace

void handle_call(App& app, ShellServices* services, const std::string& name, std::string_view args_json,
                 Respond respond) {
  if (name.starts_with("shell_")) {
    // A call without arguments reads as an empty object, since an empty text is not valid JSON.
    auto parsed = json::parse(args_json.empty() ? std::string_view("{}") : args_json);
    if (!parsed) {
      return respond(to_error_reply(
          AppError::msg(say("invalid args for command `{}`: {}", {name, whole(parsed.error().detail())}))));
    }
    Args args(name, std::move(*parsed));
    // On true, `respond` has been used or handed to the dialog; on false it is untouched, so the
    // code below can still answer with it.
    if (handle_shell(app, services, name, args, respond)) return;
  }
  if (!app.dispatcher) return respond(to_error_reply(AppError::msg(std::string("the application is not set up"))));
  if (!app.dispatcher->dispatch_command(name, args_json, respond)) respond(Dispatcher::not_found_reply(name));
}

bool key_matches(std::string_view expected, std::string_view given) {
  // An empty expected key matches nothing, not even an empty one. The sizes must agree first
  // because CRYPTO_memcmp reads that many bytes from both sides.
  if (expected.empty() || given.size() != expected.size()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace tovik
