#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <future>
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

// The profile lock is this process's queue, then the lock file that every copy of the program
// takes: a command that waits for another copy already holds its place in this process's
// queue, so the commands here line up behind it rather than race it to the file.
TEST(ProfileLockTest, TakesThisProcesssQueueBeforeTheLockFile) {
  test::Sandbox box;
  ProfileLock lock(box.root());
  const int other_copy = ::open((box / "profiles.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(other_copy, 0);
  ASSERT_EQ(::flock(other_copy, LOCK_EX), 0);
  auto taker = std::async(std::launch::async, [&] {
    lock.lock();
    lock.unlock();
  });
  EXPECT_TRUE(test::wait_for([&] { return lock.queue_length() == 1; })) << "waits for the file outside the queue";
  EXPECT_EQ(taker.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_FALSE(lock.try_lock());
  ::close(other_copy);
  taker.get();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(FifoMutexTest, ServesWaitersInTheOrderTheyAsked) {
  FifoMutex m;
  m.lock();
  std::vector<int> order;
  std::mutex order_m;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Start each waiter only once the previous one holds its ticket, so the asking order is known.
    threads.emplace_back([&, i] {
      m.lock();
      {
        std::lock_guard lk(order_m);
        order.push_back(i);
      }
      m.unlock();
    });
    EXPECT_TRUE(test::wait_for([&] { return m.queue_length() == static_cast<uint64_t>(i) + 2; }));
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

// The first argument that fails, in the command's own order, is the one named.
TEST(DispatchTest, ArgumentErrorsFollowTheCommandsOrder) {
  test::Harness h;
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"rename_profile", "{}", "invalid args `id` for command `rename_profile`: command rename_profile missing required key id"},
      {"rename_profile", R"({"id":"abc"})", "invalid args `name` for command `rename_profile`: command rename_profile missing required key name"},
      {"rename_profile", R"({"name":1,"id":2})", "invalid args `id` for command `rename_profile`: invalid type: integer `2`, expected a string"},
      {"search_packages", R"({"query":"x","category":5})", "invalid args `category` for command `search_packages`: invalid type: integer `5`, expected a string"},
      {"search_packages", R"({"query":"x","category":null,"sort":"name","offset":-1})", "invalid args `offset` for command `search_packages`: invalid value: integer `-1`, expected u64"},
      {"search_packages", R"({"query":"x","sort":"name","offset":0,"limit":1.5})", "invalid args `limit` for command `search_packages`: invalid type: floating point `1.5`, expected u64"},
      {"package_details", R"({"names":["a",1]})", "invalid args `names` for command `package_details`: invalid type: integer `1`, expected a string"},
      {"save_settings", R"({"settings":{"notify":true,"notify":false}})", nullptr},
  };
  for (const auto& c : cases) {
    std::string got = h.error(c.command, c.args);
    if (c.error) {
      EXPECT_EQ(got, c.error) << c.command << " " << c.args;
    } else {
      EXPECT_NE(got.find("duplicate field `notify`"), std::string::npos) << got;
    }
  }
  // An optional argument may be null or left out: both reach the command's own work,
  // which here fails on the (unreachable) package list rather than on its arguments.
  for (const char* args : {R"({"query":"","category":null,"sort":"name","offset":0,"limit":5})",
                           R"({"query":"","sort":"name","offset":0,"limit":5})"}) {
    EXPECT_EQ(h.error("search_packages", args).find("invalid args"), std::string::npos) << args;
  }
  EXPECT_FALSE(std::filesystem::exists(h.data_dir() / "settings.json"));
}

// A task that waits for `profile_lock` must not hold back a task that does not need it,
// also when both arrive while a worker from earlier work is idle.
TEST(DispatchTest, ATaskWaitingForTheProfileLockHoldsBackNoOtherTask) {
  test::Harness h;
  for (int round = 0; round < 5; ++round) {
    h.ok("create_profile", R"({"name":"warm"})");  // leaves a worker idle
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    h.state.profile_lock.lock();
    std::promise<Reply> deleted, searched;
    ASSERT_TRUE(h.dispatcher->dispatch_command("delete_profile", R"({"id":"nope"})",
                                               [&](Reply r) { deleted.set_value(std::move(r)); }));
    ASSERT_TRUE(h.dispatcher->dispatch_command("load_index", R"({"force":false})",
                                               [&](Reply r) { searched.set_value(std::move(r)); }));
    auto answer = searched.get_future();
    bool answered = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    h.state.profile_lock.unlock();
    EXPECT_TRUE(answered) << "round " << round;
    EXPECT_TRUE(deleted.get_future().get().ok);
    if (answered) {
      EXPECT_FALSE(answer.get().ok) << "no package list is reachable here";
    }
  }
}
