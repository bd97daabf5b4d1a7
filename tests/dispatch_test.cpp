#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/harness.hpp"

using namespace tovik;

TEST(DispatchTest, NamesMatchExactly) {
  test::Harness h;
  for (const char* name : {"set_language ", "SET_LANGUAGE", "Set_language", "nope"}) {
    EXPECT_EQ(h.error(name), std::string("Command ") + name + " not found");
  }
}

TEST(DispatchTest, SetLanguageAndItsArgumentErrors) {
  test::Harness h;
  test::LanguageScope scope(false);
  EXPECT_EQ(h.ok("set_language", R"({"lang":"en"})"), json::Value(nullptr));
  EXPECT_TRUE(english());
  for (const char* lang : {"EN", "en-GB", ""}) {
    h.ok("set_language", std::string(R"({"lang":")") + lang + "\"}");
    EXPECT_FALSE(english()) << lang;
  }
  set_english(true);
  EXPECT_EQ(h.error("set_language", "{}"),
            "invalid args `lang` for command `set_language`: command set_language missing required key lang");
  EXPECT_EQ(h.error("set_language", R"({"lang":5})"),
            "invalid args `lang` for command `set_language`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(h.error("set_language", R"({"lang":"pl","lang":"en"})"),
            "invalid args `lang` for command `set_language`: duplicate field `lang` at line 1 column 19");
  EXPECT_TRUE(english()) << "a refused call changes nothing";
  EXPECT_NE(h.error("set_language", "{nope").find("invalid args for command `set_language`"), std::string::npos);
}

TEST(FifoMutexTest, ServesWaitersInTheOrderTheyAsked) {
  FifoMutex m;
  m.lock();
  std::vector<int> order;
  std::mutex order_m;
  std::atomic<int> queued{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Start each waiter only once the previous one is queued, so the asking order is known.
    threads.emplace_back([&, i] {
      queued.fetch_add(1);
      m.lock();
      {
        std::lock_guard lk(order_m);
        order.push_back(i);
      }
      m.unlock();
    });
    while (queued.load() <= i) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(EventsTest, ProgressPayloadIsCompactAndEscaped) {
  test::Harness h;
  emit_progress(h.state, "Pobieram listę \"modów\" \\", 3, 0);
  emit_progress_done(h.state);
  emit_toast(h.state, "Sync failed: x");
  auto ev = h.sink->events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].payload, R"({"label":"Pobieram listę \"modów\" \\","done":3,"total":0})");
  EXPECT_EQ(ev[1].name, "progress-done");
  EXPECT_EQ(ev[1].payload, "null");
  EXPECT_EQ(ev[2].payload, "\"Sync failed: x\"");
}
