// The sync-server stand-in as a program of its own, for the browser tests that run it beside
// `tovik --serve`: plain HTTP on 127.0.0.1 at a free port, as a user may run a sync server.
//
// It prints one JSON line, {"server": "http://127.0.0.1:P", "control": "http://127.0.0.1:Q"},
// and serves until its standard input closes (so it never outlives the test that started it).
// The control address, a second loopback server, lets a test set what the game server's
// plugin folder holds, the layer's error, files and faults, and read the shared profiles and
// the requests made:
//   GET    /profiles/{code}            a shared profile (see `describe`)
//   PUT    /profiles/{code}/plugins    body: the plugin folder, a list of wire mods
//   PUT    /profiles/{code}/layer-error body: {"error": text or null}
//   POST   /profiles/{code}/files      body: a file's bytes, stored under its SHA-256
//   GET    /requests                   [{"method", "path", "authorized"}] in order
//   DELETE /requests
//   POST   /faults                     body: {"method", "path", "status", "body", "delayMs", "times",
//                                       "shape": "whole" or "cut" (half the body, then the connection dropped)}
//   DELETE /faults
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "core/json.hpp"
#include "core/util.hpp"
#include "support/https_server.hpp"
#include "support/sync_fixture.hpp"

namespace {

using tovik::json::Value;
using tovik::test::HttpsServer;
using tovik::test::SharedProfile;
using tovik::test::SyncFault;
using tovik::test::SyncFixture;

Value describe(const SyncFixture& fixture, const SharedProfile& p) {
  Value files = Value::array();
  for (const auto& [sha, bytes] : p.files) files.push_back(sha);
  Value o = Value::object();
  o["code"] = p.code;
  o["name"] = p.name;
  o["revision"] = p.revision;
  o["include_server_mods"] = p.include_server_mods;
  o["server_exclude"] = p.server_exclude;
  o["config_forced"] = p.config_forced;
  o["files"] = std::move(files);
  o["answer"] = fixture.answer(p.code);  // what a profile download gets
  return o;
}

void reply(httplib::Response& res, int status, const Value& body) {
  res.status = status;
  res.set_content(tovik::json::compact(body), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& why) { reply(res, status, Value{{"error", why}}); }

std::optional<Value> body_json(const httplib::Request& req, httplib::Response& res) {
  auto parsed = tovik::json::parse(req.body);
  if (!parsed) {
    refuse(res, 400, parsed.error().detail());
    return std::nullopt;
  }
  return tovik::json::clean(*parsed);
}

// Runs `fn` on the named shared profile, or answers 404.
template <typename Fn>
void with_profile(SyncFixture& fixture, const httplib::Request& req, httplib::Response& res, Fn fn) {
  const std::string code = req.matches[1];
  if (!fixture.get(code)) return refuse(res, 404, "no shared profile " + code);
  fn(code);
}

void add_control_routes(httplib::Server& routes, SyncFixture& fixture) {
  routes.Get(R"(/profiles/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    with_profile(fixture, req, res,
                 [&](const std::string& code) { reply(res, 200, describe(fixture, *fixture.get(code))); });
  });
  routes.Put(R"(/profiles/([^/]+)/plugins)", [&](const httplib::Request& req, httplib::Response& res) {
    with_profile(fixture, req, res, [&](const std::string& code) {
      auto plugins = body_json(req, res);
      if (!plugins) return;
      if (!plugins->is_array()) return refuse(res, 400, "expected a list of mods");
      fixture.edit(code, [&](SharedProfile& p) { p.plugins = *plugins; });
      res.status = 204;
    });
  });
  routes.Put(R"(/profiles/([^/]+)/layer-error)", [&](const httplib::Request& req, httplib::Response& res) {
    with_profile(fixture, req, res, [&](const std::string& code) {
      auto body = body_json(req, res);
      if (!body) return;
      const Value error = body->value("error", Value(nullptr));
      if (!error.is_null() && !error.is_string()) return refuse(res, 400, "error: text or null");
      fixture.edit(code, [&](SharedProfile& p) {
        p.layer_error = error.is_string() ? std::optional(error.get<std::string>()) : std::nullopt;
      });
      res.status = 204;
    });
  });
  routes.Post(R"(/profiles/([^/]+)/files)", [&](const httplib::Request& req, httplib::Response& res) {
    with_profile(fixture, req, res, [&](const std::string& code) {
      fixture.add_file(code, req.body);
      reply(res, 200, Value{{"sha256", tovik::sha256_hex(req.body)}});
    });
  });
  routes.Get("/requests", [&](const httplib::Request&, httplib::Response& res) {
    Value list = Value::array();
    for (const auto& r : fixture.requests()) {
      list.push_back(Value{{"method", r.method}, {"path", r.path}, {"authorized", r.authorization.has_value()}});
    }
    reply(res, 200, list);
  });
  routes.Delete("/requests", [&](const httplib::Request&, httplib::Response& res) {
    fixture.clear_requests();
    res.status = 204;
  });
  routes.Post("/faults", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = body_json(req, res);
    if (!body) return;
    if (!body->is_object()) return refuse(res, 400, "expected an object");
    SyncFault f;
    try {
      f.method = body->value("method", std::string());
      f.path = body->value("path", std::string());
      f.status = body->value("status", 0);
      f.body = body->value("body", std::string());
      f.delay = std::chrono::milliseconds(body->value("delayMs", 0));
      f.times = body->value("times", -1);
      const std::string shape = body->value("shape", std::string("whole"));
      if (shape != "whole" && shape != "cut") return refuse(res, 400, "shape: whole or cut");
      if (shape == "cut") f.shape = SyncFault::Shape::Cut;
    } catch (const std::exception& e) {
      return refuse(res, 400, e.what());
    }
    fixture.add_fault(std::move(f));
    res.status = 204;
  });
  routes.Delete("/faults", [&](const httplib::Request&, httplib::Response& res) {
    fixture.clear_faults();
    res.status = 204;
  });
}

}  // namespace

int main() {
  try {
    SyncFixture fixture(SyncFixture::Scheme::Http);
    HttpsServer control(HttpsServer::Scheme::Http);
    add_control_routes(control.routes(), fixture);
    control.start();
    Value address{{"server", fixture.http().base()}, {"control", control.base()}};
    std::cout << tovik::json::compact(address) << std::endl;
    // Serves until the test that started it closes the pipe or goes away.
    while (std::cin.get() != EOF) {
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync_server: %s\n", e.what());
    return 1;
  }
}
