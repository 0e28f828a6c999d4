// Where a screen cast grant is kept between runs, and who may read it.

#include "platform/portal/token_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "tests/support.h"

using namespace sp;

namespace {

class TokenStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/sptokensXXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { test::shell("rm -rf '" + dir_ + "'"); }
  std::string dir_;
};

TEST_F(TokenStoreTest, ThePathFollowsTheEnvironment) {
  struct Case {
    const char* state;
    const char* home;
    std::string path;
  } cases[] = {
      {"/s", "/h", "/s/scrnpipe/restore-token"},
      {nullptr, "/h", "/h/.local/state/scrnpipe/restore-token"},
      {"relative", "/h", "/h/.local/state/scrnpipe/restore-token"},  // not absolute: ignored
      {nullptr, nullptr, ""},
      {"", "relative", ""},
  };
  std::string savedState = getenv("XDG_STATE_HOME") ? getenv("XDG_STATE_HOME") : "";
  std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
  for (const auto& c : cases) {
    c.state ? setenv("XDG_STATE_HOME", c.state, 1) : unsetenv("XDG_STATE_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    EXPECT_EQ(portal::TokenStore::fromEnvironment().path(), c.path) << (c.state ? c.state : "-");
  }
  savedState.empty() ? unsetenv("XDG_STATE_HOME") : setenv("XDG_STATE_HOME", savedState.c_str(), 1);
  savedHome.empty() ? unsetenv("HOME") : setenv("HOME", savedHome.c_str(), 1);
}

// The folders are made private, the file is readable by its owner alone
// even under a permissive umask, and a new token replaces the old whole.
TEST_F(TokenStoreTest, ATokenIsKeptPrivatelyAndReplacedWhole) {
  portal::TokenStore store(dir_ + "/state/scrnpipe/restore-token");
  mode_t old = umask(0);
  EXPECT_TRUE(store.save("6f1d0c8e-0b7a-4bb1-9b43-1f0e6c1f3a52"));
  EXPECT_TRUE(store.save("second"));
  umask(old);
  EXPECT_EQ(store.load(), "second");
  EXPECT_EQ(test::readFile(store.path()), "second\n");
  struct stat file {}, folder {};
  ASSERT_EQ(stat(store.path().c_str(), &file), 0);
  ASSERT_EQ(stat((dir_ + "/state/scrnpipe").c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  store.forget();
  EXPECT_EQ(store.load(), std::nullopt);
}

// Whatever else is in the file is no token: it is not offered to the portal.
TEST_F(TokenStoreTest, AFileThatIsNoTokenIsNotOffered) {
  portal::TokenStore store(dir_ + "/restore-token");
  const std::string contents[] = {"", "\n", "two words\n", std::string("nul\0x", 5), std::string(300, 'a'),
                                  "caf\xc3\xa9\n"};
  for (const auto& c : contents) {
    test::writeFile(store.path(), c);
    EXPECT_EQ(store.load(), std::nullopt) << c;
  }
  EXPECT_FALSE(store.save("two words"));
  EXPECT_EQ(portal::TokenStore("").load(), std::nullopt);
  EXPECT_FALSE(portal::TokenStore("").save("token"));
}

TEST_F(TokenStoreTest, ALinkInPlaceOfTheFileIsNotFollowed) {
  test::writeFile(dir_ + "/elsewhere", "token\n");
  portal::TokenStore store(dir_ + "/restore-token");
  ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), store.path().c_str()), 0);
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_TRUE(store.save("mine"));  // replaces the link itself
  EXPECT_EQ(test::readFile(dir_ + "/elsewhere"), "token\n");
  EXPECT_EQ(store.load(), "mine");
}

}  // namespace
