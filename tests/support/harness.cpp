/*
 * Runs commands by name through a Dispatcher built on a sandbox data folder and turns the
 * callback-style answer into a plain return value. A call hands the dispatcher a callback that
 * fulfils a promise, then blocks on its future, so a test reads top to bottom even when the answer
 * comes from another thread. Events emitted meanwhile gather in a locked sink the test can
 * inspect. ProgramCopy repeats the wiring on a folder the caller owns, so two dispatchers can work
 * on the same data.
 */
#include "support/harness.hpp"

#include <gtest/gtest.h>

#include <future>

#include "install/staging.hpp"

namespace tovik::test {

void RecordingSink::emit(std::string_view event, std::string payload) {
  std::lock_guard lk(m_);
  events_.push_back({std::string(event), std::move(payload)});
}

// Returns a copy taken under the lock, so a later emit can't disturb a test's loop over it.
std::vector<Event> RecordingSink::events() const {
  std::lock_guard lk(m_);
  return events_;
}

std::vector<std::string> RecordingSink::names() const {
  std::lock_guard lk(m_);
  std::vector<std::string> out;
  for (auto& e : events_) out.push_back(e.name);
  return out;
}

void RecordingSink::clear() {
  std::lock_guard lk(m_);
  events_.clear();
}

HttpOptions Harness::offline_options() {
  HttpOptions o;
  for (const char* host : {"thunderstore.io", "gcdn.thunderstore.io", "sync.tovik.app", "sync.tovik.test",
                           "updates.tovik.test"}) {
    // Reads as host:port:connect-host:connect-port; only port 443 of each host is redirected.
    o.connect_to.push_back(std::string(host) + ":443:127.0.0.1:1");
  }
  return o;
}

Harness::Harness(HttpOptions options) : sink(std::make_shared<RecordingSink>()) {
  state.data_dir = box.root() / "data";
  std::filesystem::create_directories(state.data_dir / "cache");
  state.client = HttpClient::create(std::move(options)).value();
  state.events = sink;
  state.profile_lock.set_on_acquire(settle_profiles);  // as start-up sets it
  // Comes last because the dispatcher is handed state and pending, which must be filled in by
  // then.
  dispatcher = std::make_unique<Dispatcher>(state, pending);
}

// Drops the dispatcher while the state, pending and sink it works with are still alive.
Harness::~Harness() { dispatcher.reset(); }

Reply Harness::call(const std::string& name, const std::string& args_json) {
  // Shared, because the callback has to be copyable and a promise is not.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  if (!dispatcher->dispatch_command(name, args_json, [promise](Reply r) { promise->set_value(std::move(r)); })) {
    // An unknown name never reaches the callback, so waiting on the future here would block
    // forever.
    return Dispatcher::not_found_reply(name);
  }
  return future.get();
}

json::Value Harness::ok(const std::string& name, const std::string& args_json) {
  Reply r = call(name, args_json);
  EXPECT_TRUE(r.ok) << name << " failed: " << r.json;
  auto v = json::parse(r.json);
  EXPECT_TRUE(v.has_value());
  // EXPECT does not stop the test, so an unparsable answer still has to return something: a null
  // value.
  return v ? json::clean(*v) : json::Value();
}

std::string Harness::error(const std::string& name, const std::string& args_json) {
  Reply r = call(name, args_json);
  EXPECT_FALSE(r.ok) << name << " unexpectedly answered " << r.json;
  auto v = json::parse(r.json);
  // A JSON string loses its quotes and escapes; an error of another shape comes back as raw JSON.
  return v && v->is_string() ? v->get<std::string>() : r.json;
}

ProgramCopy::ProgramCopy(const std::filesystem::path& data, HttpOptions options) {
  state.data_dir = data;
  state.client = HttpClient::create(std::move(options)).value();
  state.events = std::make_shared<RecordingSink>();
  state.profile_lock.set_on_acquire(settle_profiles);
  dispatcher = std::make_unique<Dispatcher>(state, pending);
}

ProgramCopy::~ProgramCopy() { dispatcher.reset(); }

std::string ProgramCopy::call(const std::string& name, const std::string& args_json) {
  std::promise<Reply> answered;
  auto answer = answered.get_future();
  dispatcher->dispatch_command(name, args_json, [&](Reply r) { answered.set_value(std::move(r)); });
  const Reply r = answer.get();
  if (r.ok) return "ok";
  auto v = json::parse(r.json);
  return v && v->is_string() ? v->get<std::string>() : r.json;
}

}  // namespace tovik::test
