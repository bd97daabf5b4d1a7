// Start-up: the data-folder migration, the folder copy, the run key.
#include <gtest/gtest.h>

#include "lib/app.hpp"
#include "support/sandbox.hpp"

namespace tovik {
namespace {

using test::Sandbox;
namespace fs = std::filesystem;

struct Setup : ::testing::Test {
  Sandbox box;
  App app;
  SetupOptions options;
  Setup() {
    app.context = build_app_context(embedded_assets());
    options.folders = {box / "share/Tovik", box / "share/app.tovik.modmanager"};
  }
  fs::path data() const { return options.folders.data_dir; }
  fs::path older() const { return options.folders.older_dir; }
};

TEST_F(Setup, FirstStartCreatesDataAndCacheFolders) {
  ASSERT_TRUE(setup_app(app, options));
  EXPECT_TRUE(fs::is_directory(data() / "cache"));
  EXPECT_FALSE(fs::exists(older()));
  ASSERT_TRUE(app.state && app.pending && app.dispatcher);
  EXPECT_EQ(app.state->data_dir, data());
  EXPECT_EQ(app.state->client->options().user_agent, "Tovik/0.2.3");
  EXPECT_EQ(app.state->client->options().connect_timeout, std::chrono::seconds(15));
}

TEST_F(Setup, OlderFolderIsMovedByRename) {
  box.write("share/app.tovik.modmanager/settings.json", "{}");
  box.write("share/app.tovik.modmanager/profiles/abc/profile.json", "{\"id\":\"abc\"}");
  ASSERT_TRUE(setup_app(app, options));
  EXPECT_FALSE(fs::exists(older()));
  EXPECT_EQ(box.read("share/Tovik/profiles/abc/profile.json"), "{\"id\":\"abc\"}");
  EXPECT_TRUE(fs::is_directory(data() / "cache"));
}

TEST_F(Setup, FailedRenameCopiesAndKeepsTheOlderFolder) {
  box.write("share/app.tovik.modmanager/settings.json", "{\"a\":1}");
  box.write("share/app.tovik.modmanager/profiles/abc/BepInEx/plugins/x.dll", "dll");
  options.rename = [](const fs::path&, const fs::path&, std::error_code& ec) {
    ec = std::make_error_code(std::errc::cross_device_link);
  };
  ASSERT_TRUE(setup_app(app, options));
  EXPECT_EQ(box.read("share/Tovik/settings.json"), "{\"a\":1}");
  EXPECT_EQ(box.read("share/Tovik/profiles/abc/BepInEx/plugins/x.dll"), "dll");
  EXPECT_EQ(box.read("share/app.tovik.modmanager/settings.json"), "{\"a\":1}");
}

TEST_F(Setup, BothFoldersPresentMovesNothing) {
  box.write("share/app.tovik.modmanager/settings.json", "old");
  box.write("share/Tovik/settings.json", "new");
  ASSERT_TRUE(setup_app(app, options));
  EXPECT_EQ(box.read("share/Tovik/settings.json"), "new");
  EXPECT_EQ(box.read("share/app.tovik.modmanager/settings.json"), "old");
  EXPECT_FALSE(fs::exists(data() / "profiles"));
}

TEST_F(Setup, FailedCopyStopsTheHookWithTheFileSystemText) {
  box.write("share/app.tovik.modmanager/settings.json", "{}");
  // A file where the data folder's parent should be: nothing can be created below it.
  box.write("blocked", "");
  options.folders.data_dir = box / "blocked/Tovik";
  options.rename = [](const fs::path&, const fs::path&, std::error_code& ec) {
    ec = std::make_error_code(std::errc::cross_device_link);
  };
  auto r = setup_app(app, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_NE(r.error().detail().find("Not a directory"), std::string::npos) << r.error().detail();
  EXPECT_EQ(app.state, nullptr);
}

TEST(CopyDir, CopiesTreesAndKeepsLinksAsLinks) {
  Sandbox box;
  box.write("outside/secret.txt", "secret");
  box.write("src/a.txt", "a");
  box.write("src/sub/deep/b.txt", "b");
  fs::create_symlink(box / "outside", box / "src/dirlink");
  fs::create_symlink("a.txt", box / "src/filelink");
  box.write("dst/a.txt", "stale");

  ASSERT_TRUE(copy_dir_recursive(box / "src", box / "dst"));
  EXPECT_EQ(box.read("dst/a.txt"), "a");
  EXPECT_EQ(box.read("dst/sub/deep/b.txt"), "b");
  ASSERT_TRUE(fs::is_symlink(box / "dst/dirlink"));
  EXPECT_EQ(fs::read_symlink(box / "dst/dirlink"), box / "outside");
  ASSERT_TRUE(fs::is_symlink(box / "dst/filelink"));
  EXPECT_EQ(fs::read_symlink(box / "dst/filelink"), "a.txt");
}

TEST(CopyDir, MissingSourceIsAnError) {
  Sandbox box;
  auto r = copy_dir_recursive(box / "nope", box / "dst");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

TEST(RunKey, IsTwentyCharactersOfZ85AndFresh) {
  // The Z85 reference vector.
  const uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(hello), "HelloWorld");
  auto a = make_run_key();
  auto b = make_run_key();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 20u);
  EXPECT_NE(*a, *b);
}

TEST(Folders, FollowXdgDataHome) {
  AppConfig config;
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-test", 1);
  auto f = default_app_folders(config);
  ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data_dir, fs::path("/tmp/xdg-test/Tovik"));
  EXPECT_EQ(f->older_dir, fs::path("/tmp/xdg-test/app.tovik.modmanager"));
}

}  // namespace
}  // namespace tovik
