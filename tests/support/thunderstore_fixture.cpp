/*
 * Answers Thunderstore's package list, archive downloads and legacy profile calls from tables in
 * memory that a test fills through the setters. A GET is counted by path, then tried as a legacy
 * profile, as the package list and at last as a registered resource, with 404 when nothing
 * matches. One mutex guards the tables and counters while an answer is chosen. Longer bodies are
 * sent by callbacks that run after that lock is gone, so each works on its own shared copy of the
 * bytes.
 */
#include "support/thunderstore_fixture.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace tovik::test {

ThunderstoreFixture::ThunderstoreFixture() {
  server_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  server_.routes().Post(kLegacyCreatePath,
                        [this](const httplib::Request& req, httplib::Response& res) { handle_create(req, res); });
  // The compression used is known only once the server has prepared the answer, so it is read here
  // and not in `handle`. That handler has returned by then, so taking `m_` again cannot deadlock.
  server_.routes().set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    if (req.path != kListPath) return;
    std::lock_guard lk(m_);
    last_gzipped_ = res.get_header_value("Content-Encoding") == "gzip";
  });
  server_.start();
}

ThunderstoreFixture::~ThunderstoreFixture() {
  // Both gates open before any member is destroyed. `server_` is declared last and so goes first,
  // while the gates and the mutex that its threads use still exist.
  stall_.release();
  held_gate_.release();
}

void ThunderstoreFixture::set_list(std::string json) {
  std::lock_guard lk(m_);
  list_ = std::move(json);
}

void ThunderstoreFixture::set_list_mode(List mode) {
  std::lock_guard lk(m_);
  mode_ = mode;
}

int ThunderstoreFixture::list_requests() const {
  std::lock_guard lk(m_);
  return list_requests_;
}

int ThunderstoreFixture::most_lists_at_once() const {
  std::lock_guard lk(m_);
  return most_lists_at_once_;
}

bool ThunderstoreFixture::last_list_gzipped() const {
  std::lock_guard lk(m_);
  return last_gzipped_;
}

// Replaces whatever the path had before, a redirect included: the empty location marks the entry
// as bytes to send.
void ThunderstoreFixture::serve(const std::string& path, std::string bytes, Transfer transfer) {
  std::lock_guard lk(m_);
  resources_[path] = {std::move(bytes), transfer, {}};
}

void ThunderstoreFixture::redirect(const std::string& path, const std::string& location) {
  std::lock_guard lk(m_);
  resources_[path] = {{}, Transfer::Length, location};
}

// For owner "A", name "B" and version "1.0.0", "/package/download/A/B/1.0.0/" redirects to
// "/live/repository/packages/A-B-1.0.0.zip". The two paths have separate hit counts. `serve` and
// `redirect` each take `m_`, so it must not be held here.
std::string ThunderstoreFixture::add_archive(const std::string& owner, const std::string& name,
                                             const std::string& version, std::string bytes, Transfer transfer) {
  std::string site_path = "/package/download/" + owner + "/" + name + "/" + version + "/";
  std::string cdn_path = "/live/repository/packages/" + owner + "-" + name + "-" + version + ".zip";
  serve(cdn_path, std::move(bytes), transfer);
  redirect(site_path, "https://gcdn.thunderstore.io" + cdn_path);
  return "https://thunderstore.io" + site_path;
}

int ThunderstoreFixture::requests(const std::string& path) const {
  std::lock_guard lk(m_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

// Takes effect for requests handled after this call, and only where a non-empty body is sent with
// `Length` or `Chunked`. For an archive from `add_archive`, hold the download host's path, since
// the site path is only a redirect.
void ThunderstoreFixture::hold(const std::string& path) {
  std::lock_guard lk(m_);
  held_.insert(path);
}

void ThunderstoreFixture::release_held() { held_gate_.release(); }

void ThunderstoreFixture::put_legacy_profile(const std::string& key, std::string code) {
  std::lock_guard lk(m_);
  legacy_[key] = std::move(code);
}

std::optional<std::string> ThunderstoreFixture::legacy_profile(const std::string& key) const {
  std::lock_guard lk(m_);
  auto it = legacy_.find(key);
  if (it == legacy_.end()) return std::nullopt;
  return it->second;
}

void ThunderstoreFixture::set_legacy_create_reply(int status, std::string body) {
  std::lock_guard lk(m_);
  create_reply_.emplace(status, std::move(body));
}

void ThunderstoreFixture::set_legacy_get_status(int status) {
  std::lock_guard lk(m_);
  get_status_ = status;
}

std::vector<ThunderstoreFixture::LegacyCreate> ThunderstoreFixture::legacy_creates() const {
  std::lock_guard lk(m_);
  return creates_;
}

// Records each post before choosing the answer, so `legacy_creates` also shows those that got a
// fixed reply. With a fixed reply nothing is stored under a key.
void ThunderstoreFixture::handle_create(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lk(m_);
  ++hits_[req.path];
  creates_.push_back({req.get_header_value("Content-Type"), req.body});
  if (create_reply_) {
    res.status = create_reply_->first;
    res.set_content(create_reply_->second, "application/json");
    return;
  }
  // Keys look like the service's own: a UUID.
  char key[40];
  // The post is already in `creates_`, so the first key ends in 000000000001. The 36 characters
  // and the terminator fit the buffer.
  std::snprintf(key, sizeof key, "018f2c4e-0000-7000-8000-%012zu", creates_.size());
  legacy_[key] = req.body;
  res.status = 200;
  res.set_content(nlohmann::json{{"key", key}}.dump(), "application/json");
}

// Returns false for a path that is not a legacy one, which lets `handle` go on. The caller must
// hold `m_`, as the tables are read here without locking.
bool ThunderstoreFixture::handle_legacy_get(const httplib::Request& req, httplib::Response& res) {
  const std::string prefix = kLegacyGetPrefix;
  const std::string cdn_prefix = "/live/modpacks/legacyprofile/";
  const bool site = req.path.starts_with(prefix);
  if (!site && !req.path.starts_with(cdn_prefix)) return false;
  // The forced status covers the site and the download host alike, whether or not the key is
  // stored.
  if (get_status_ != 0) {
    res.status = get_status_;
    return true;
  }
  std::string key = req.path.substr(site ? prefix.size() : cdn_prefix.size());
  // The site form needs a closing slash: ".../get/K/" leaves "K/", which becomes key "K". An empty
  // key has no slash left after the prefix and gets 404. The download host's form takes the rest
  // of the path as it is.
  if (site) {
    if (!key.ends_with('/')) {
      res.status = 404;
      return true;
    }
    key.pop_back();
  }
  auto it = legacy_.find(key);
  if (it == legacy_.end()) {
    res.status = 404;
    res.set_content("{\"detail\":\"Not found.\"}", "application/json");
  } else if (site) {
    res.set_redirect("https://gcdn.thunderstore.io" + cdn_prefix + key);
  } else {
    res.set_content(it->second, "application/octet-stream");
  }
  return true;
}

void ThunderstoreFixture::handle(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock lk(m_);
  ++hits_[req.path];
  if (handle_legacy_get(req, res)) return;
  if (req.path == kListPath) {
    ++list_requests_;
    switch (mode_) {
      case List::Good:
        res.set_content(list_, "application/json");  // compressed by the server when asked
        return;
      case List::ServerError:
        res.status = 500;
        res.set_content("{\"detail\":\"oops\"}", "application/json");
        return;
      case List::HtmlPage:
        res.set_content("<!DOCTYPE html><html><body>Maintenance</body></html>", "text/html");
        return;
      case List::Stalled: {
        auto body = std::make_shared<std::string>(list_);
        res.set_content_provider(body->size(), "application/json",
                                 [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                   // The full length is announced, but the first call sends only
                                   // half. The second call waits at the gate, then returns false,
                                   // which ends the transfer unfinished.
                                   if (offset > 0) {
                                     stall_.hold();
                                     return false;
                                   }
                                   sink.write(body->data(), body->size() / 2);
                                   return true;
                                 });
        return;
      }
      case List::Trickle: {
        // `list_requests_` already counts this request, so the first list answer gets no padding
        // and the third gets two spaces. Trailing spaces leave the JSON valid while making the
        // lengths differ.
        auto body = std::make_shared<std::string>(list_ + std::string(static_cast<size_t>(list_requests_ - 1), ' '));
        most_lists_at_once_ = std::max(most_lists_at_once_, ++lists_sending_);
        res.set_content_provider(
            body->size(), "application/json",
            [body](size_t offset, size_t length, httplib::DataSink& sink) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
              // A body of 10,000 bytes goes out as 4096, 4096 and 1808, with a pause before each
              // piece.
              sink.write(body->data() + offset, std::min<size_t>({length, 4096, body->size() - offset}));
              return true;
            },
            [this](bool) {
              std::lock_guard done(m_);
              --lists_sending_;
            });
        return;
      }
      case List::ToHttp:
        res.set_redirect(std::string("http://thunderstore.io") + kListPath);
        return;
      case List::ToFarMissing:
        res.set_redirect("https://thunderstore.io/" + std::string(3'000, 'm'));
        return;
      case List::CutOff: {
        auto body = std::make_shared<std::string>(list_);
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset >= body->size() / 2) return false;  // drop the connection
                                   sink.write(body->data(), body->size() / 2);
                                   return true;
                                 });
        return;
      }
    }
  }
  // Each list mode returns above, so a resource registered at `kListPath` is not reached.
  auto it = resources_.find(req.path);
  if (it == resources_.end()) {
    res.status = 404;
    return;
  }
  if (!it->second.location.empty()) {
    res.set_redirect(it->second.location);
    return;
  }
  // `serve` may replace the entry while this answer is still being sent, hence the copy.
  auto body = std::make_shared<std::string>(it->second.bytes);
  const bool held = held_.contains(req.path);
  if (body->empty()) {  // a provider of no bytes would never answer
    res.set_content("", "application/zip");
  } else if (it->second.transfer == Transfer::CutOff) {
    res.set_content_provider(body->size(), "application/zip", [body](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset >= body->size() / 2) return false;  // drop the connection
      sink.write(body->data(), body->size() / 2);
      return true;
    });
  } else if (it->second.transfer == Transfer::Length) {
    res.set_content_provider(body->size(), "application/zip",
                             [this, body, held](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Waits without `m_`, so other requests and the setters carry on
                               // meanwhile.
                               if (held && offset == 0) held_gate_.hold();
                               sink.write(body->data() + offset, std::min(length, body->size() - offset));
                               return true;
                             });
  } else {
    res.set_chunked_content_provider("application/zip", [this, body, held](size_t offset, httplib::DataSink& sink) {
      if (held && offset == 0) held_gate_.hold();
      // With no announced length, the end must be signalled: 40,000 bytes go as 16384, 16384 and
      // 7232, and the fourth call ends the body.
      if (offset >= body->size()) {
        sink.done();
        return true;
      }
      sink.write(body->data() + offset, std::min<size_t>(16384, body->size() - offset));
      return true;
    });
  }
}

}  // namespace tovik::test
