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

// Whatever waits where the new file is made (left by a run that died while
// saving, or planted) is removed first: the token is saved all the same,
// and nothing a link points to is written.
TEST_F(TokenStoreTest, WhateverIsInTheNewFilesPlaceIsRemovedFirst) {
  struct Case {
    const char* what;
    std::string setUp;  // shell, in the store's folder
  } cases[] = {
      {"a file left behind", "printf 'stale\\n' >restore-token.new"},
      {"a link to a file elsewhere", "ln -s ../elsewhere restore-token.new"},
      {"a dangling link", "ln -s ../nowhere restore-token.new"},
      {"a FIFO", "mkfifo restore-token.new"},
  };
  for (const auto& c : cases) {
    test::shell("cd '" + dir_ + "' && rm -rf s nowhere && mkdir -m 0700 s && printf 'theirs\\n' >elsewhere && cd s && " +
                c.setUp);
    portal::TokenStore store(dir_ + "/s/restore-token");
    EXPECT_TRUE(store.save("mine")) << c.what;
    EXPECT_EQ(store.load(), "mine") << c.what;
    EXPECT_EQ(test::readFile(dir_ + "/elsewhere"), "theirs\n") << c.what;
    EXPECT_EQ(test::shell("ls -A '" + dir_ + "/s'; test -e '" + dir_ + "/nowhere' && echo nowhere"), "restore-token\n")
        << c.what;
  }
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

// A token is kept and read only in a folder of this user that no one else
// can write to, and only from a regular file of theirs: one planted by
// someone else is never sent to the portal, and ours never lands in their
// hands. Each case is one warn line at most, and nothing blocks.
TEST_F(TokenStoreTest, AFolderOrFileNotPrivatelyOursKeepsNoToken) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* what;
    std::string setUp;   // shell, in the test's folder; the store is at s/scrnpipe/restore-token
    bool warns;
    bool needsRoot;
  } cases[] = {
      {"the folder is a link to someone's world-writable folder",
       "mkdir -m 1777 open && printf 'planted\\n' >open/restore-token && ln -s ../open s/scrnpipe", true, false},
      {"the folder is a link, even to a private folder of ours",
       "mkdir -m 0700 open && printf 'planted\\n' >open/restore-token && ln -s ../open s/scrnpipe", true, false},
      {"the folder is writable by others", "mkdir -m 0777 s/scrnpipe && printf 'planted\\n' >s/scrnpipe/restore-token",
       true, false},
      {"the folder is writable by the group", "mkdir -m 0770 s/scrnpipe && printf 'planted\\n' >s/scrnpipe/restore-token",
       true, false},
      {"the folder belongs to someone else",
       "mkdir -m 0700 s/scrnpipe && printf 'planted\\n' >s/scrnpipe/restore-token && chown -R nobody s/scrnpipe", true,
       true},
      {"a FIFO in the file's place", "mkdir -m 0700 s/scrnpipe && mkfifo s/scrnpipe/restore-token", false, false},
      {"the file belongs to someone else",
       "mkdir -m 0700 s/scrnpipe && printf 'planted\\n' >s/scrnpipe/restore-token && chown nobody s/scrnpipe/restore-token",
       false, true},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && !root) continue;
    test::shell("cd '" + dir_ + "' && rm -rf s open && mkdir -m 0700 s && " + c.setUp);
    portal::TokenStore store(dir_ + "/s/scrnpipe/restore-token");
    test::StderrCapture err;
    EXPECT_EQ(store.load(), std::nullopt) << c.what;
    EXPECT_EQ(store.load(), std::nullopt) << c.what;
    if (c.warns) {
      EXPECT_FALSE(store.save("mine")) << c.what;
      std::string text = err.text();
      EXPECT_EQ(test::lines(text).size(), 1u) << c.what << ": " << text;
      EXPECT_EQ(text.rfind("warn the screen cast grant is not kept: ", 0), 0u) << c.what << ": " << text;
    } else {
      EXPECT_EQ(err.text(), "") << c.what;
    }
    EXPECT_EQ(test::shell("cat '" + dir_ + "/open/restore-token' 2>/dev/null"), c.warns && std::string(c.what).find("link") != std::string::npos ? "planted\n" : "") << c.what;
  }
}

}  // namespace
