// Runs commands through the real dispatcher against a sandbox data folder, recording events.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/dispatch.hpp"
#include "support/sandbox.hpp"

namespace tovik::test {

struct Event {
  std::string name;
  std::string payload;
};

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, std::string payload) override;
  std::vector<Event> events() const;
  std::vector<std::string> names() const;
  void clear();

 private:
  mutable std::mutex m_;
  std::vector<Event> events_;
};

class Harness {
 public:
  // Without options every real host name the program knows is sent to a closed loopback
  // port, so no test ever leaves the machine; pass a test server's client_options() to
  // reach that server.
  explicit Harness(HttpOptions options = offline_options());
  static HttpOptions offline_options();
  ~Harness();

  // Calls a command and waits for its answer (synchronous or task alike).
  Reply call(const std::string& name, const std::string& args_json = "{}");
  // The answer's value when it succeeded; fails the test otherwise.
  json::Value ok(const std::string& name, const std::string& args_json = "{}");
  // The error text when it failed; fails the test otherwise.
  std::string error(const std::string& name, const std::string& args_json = "{}");

  Sandbox box;
  std::shared_ptr<RecordingSink> sink;
  AppState state;
  PendingUpdate pending;
  std::unique_ptr<Dispatcher> dispatcher;
  const std::filesystem::path& data_dir() const { return state.data_dir; }
};

// Another copy of the program on the data folder `data` (or the program in a test's child
// process): its own state, client and dispatcher, the profile lock settling what a killed
// copy left as start-up sets it.
class ProgramCopy {
 public:
  ProgramCopy(const std::filesystem::path& data, HttpOptions options);
  ~ProgramCopy();
  // "ok" when the command succeeded, else its error's text.
  std::string call(const std::string& name, const std::string& args_json);

  AppState state;
  PendingUpdate pending;
  std::unique_ptr<Dispatcher> dispatcher;
};

}  // namespace tovik::test
