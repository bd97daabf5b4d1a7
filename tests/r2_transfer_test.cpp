// r2modman codes on Thunderstore's legacy profile service: storing and fetching them, and the
// export and import commands end to end against a loopback Thunderstore.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http.hpp"
#include "support/sandbox.hpp"
#include "support/thunderstore_fixture.hpp"
#include "sync/r2_service.hpp"

using namespace tovik;
using namespace tovik::test;

namespace {

struct ServiceTest : ::testing::Test {
  LanguageScope english{true};
  ThunderstoreFixture site;
  std::shared_ptr<HttpClient> client = HttpClient::create(site.client_options()).value();
};

TEST_F(ServiceTest, StoresACodeAndFetchesItBackThroughTheRedirect) {
  const std::string code = "#r2modman\nUEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==";
  auto key = store_r2_code(*client, code);
  ASSERT_TRUE(key.has_value()) << key.error().text();
  auto creates = site.legacy_creates();
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].content_type, "application/octet-stream");
  EXPECT_EQ(creates[0].body, code);

  auto back = fetch_r2_code(*client, *key);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, code);
  // The site's address answered with a redirect; the text came from the download host.
  EXPECT_EQ(site.requests(std::string(ThunderstoreFixture::kLegacyGetPrefix) + *key + "/"), 1);
  EXPECT_EQ(site.requests("/live/modpacks/legacyprofile/" + *key), 1);
}

TEST_F(ServiceTest, TheStoredKeyIsReadStrictly) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // the key, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {200, R"({"key":"abc-123","expires":"2030-01-01"})", "abc-123", true},
      {201, R"({"key":"k"})", "k", true},
      {399, R"({"key":"k"})", "k", true},
      {404, R"({"key":"k"})",
       "Network error: HTTP status 404 for url (https://thunderstore.io/api/experimental/legacyprofile/create/)",
       false},
      {500, "oops",
       "Network error: HTTP status 500 for url (https://thunderstore.io/api/experimental/legacyprofile/create/)",
       false},
      {200, "<html>", "Network error: error decoding response body:", false},
      {200, R"({"key":"a"} x)", "Network error: error decoding response body:", false},
      {200, R"({"key":"a","key":"b"})", "Network error: error decoding response body: duplicate field `key`", false},
      {200, R"({"code":"a"})", "Network error: error decoding response body: missing field `key`", false},
      {200, R"({"key":7})", "Network error: error decoding response body: invalid type: integer `7`", false},
      {200, R"(["a"])", "Network error: error decoding response body: invalid type: sequence", false},
      {200, R"({"key":")" + std::string(kMaxLegacyKeyReplyBytes, 'a') + R"("})",
       "Network error: error decoding response body: larger than 1048576 bytes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 40));
    site.set_legacy_create_reply(c.status, c.body);
    auto key = store_r2_code(*client, "#r2modman\nAAAA");
    if (c.ok) {
      ASSERT_TRUE(key.has_value()) << key.error().text();
      EXPECT_EQ(*key, c.want);
    } else {
      ASSERT_FALSE(key.has_value()) << *key;
      EXPECT_EQ(key.error().kind(), ErrorKind::Http);
      EXPECT_TRUE(key.error().text().starts_with(c.want)) << key.error().text();
    }
  }
}

TEST_F(ServiceTest, FetchingTellsAnUnknownKeyFromAFailure) {
  for (bool en : {true, false}) {
    LanguageScope lang(en);
    auto unknown = fetch_r2_code(*client, "no-such-key");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().text(), en ? "The code has expired or doesn't exist - ask for a new one"
                                         : "Kod wygasł albo nie istnieje - poproś o nowy");
  }
  site.set_legacy_get_status(503);
  auto down = fetch_r2_code(*client, "k");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().text(),
            "Network error: HTTP status 503 for url (https://thunderstore.io/api/experimental/legacyprofile/get/k/)");
  site.set_legacy_get_status(0);

  site.put_legacy_profile("bytes",
                          "#r2modman\n\xff\xfe"
                          "AAAA");
  EXPECT_EQ(fetch_r2_code(*client, "bytes").value(),
            "#r2modman\n\xEF\xBF\xBD\xEF\xBF\xBD"
            "AAAA");

  HttpOptions closed;
  closed.connect_to = {"thunderstore.io:443:127.0.0.1:1"};
  auto offline = HttpClient::create(closed).value();
  auto unreachable = fetch_r2_code(*offline, "k");
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().text().starts_with("Network error: error sending request"))
      << unreachable.error().text();
}

}  // namespace
