// How scrnpipe speaks to desktop portals that a real desktop here cannot
// play: a portal of version 1, answers that never come, a "no" after a kept
// grant, no portal at all, a bus that never answers. A stand-in portal
// (fake-portal) on a private session bus logs every call it gets.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/portal/screencast.h"
#include "tests/support.h"

using namespace sp;
using namespace std::chrono_literals;

namespace {

class Portal : public testing::Test {
 protected:
  void SetUp() override { log_ = bus_.dir() + "/calls"; }

  // The stand-in portal with `flags`, until the test ends.
  void fake(std::vector<std::string> flags = {}) {
    std::vector<std::string> argv = {FAKE_PORTAL, log_};
    argv.insert(argv.end(), flags.begin(), flags.end());
    portal_ = std::make_unique<test::Background>(argv, std::vector<std::string>{bus_.env()});
    ASSERT_EQ(portal_->readLine(), "ready");
  }
  std::vector<std::string> calls() { return test::lines(test::readFile(log_)); }
  // The calls, once there are `n` of them (the portal logs them as it gets them).
  std::vector<std::string> calls(size_t n) {
    test::eventually(std::to_string(n) + " calls to the portal", [&] { return calls().size() >= n; });
    return calls();
  }
  test::Condition called(const std::string& call) {
    return test::when("the portal to be asked " + call, [this, call](const test::Run&) {
      auto c = calls();
      return std::find(c.begin(), c.end(), call) != c.end();
    });
  }

  // scrnpipe on the portal, with `env` added: no X server, a Wayland
  // session, the grant kept under the test's folder.
  test::Run scrnpipe(test::RunOptions options, std::vector<std::string> env = {},
                     std::vector<std::string> args = {"30"}) {
    options.env = {bus_.env(), "DISPLAY=", "WAYLAND_DISPLAY=wayland-0", "XDG_STATE_HOME=" + bus_.dir() + "/state",
                   "SCRNPIPE_CAPTURE="};
    options.env.insert(options.env.end(), env.begin(), env.end());
    std::vector<std::string> argv = {SCRNPIPE};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run(argv, options);
  }
  size_t countOf(const std::vector<std::string>& lines, const std::string& prefix) {
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }

  // A session of the stand-in portal, opened in this process.
  std::variant<std::unique_ptr<portal::ScreenCast>, portal::Failure> open(portal::Request request) {
    setenv("DBUS_SESSION_BUS_ADDRESS", (bus_.env().substr(bus_.env().find('=') + 1)).c_str(), 1);
    auto opened = portal::ScreenCast::open(request);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    return opened;
  }

  test::SessionBus bus_;
  std::string log_;
  std::unique_ptr<test::Background> portal_;
};

// A version 1 portal has no cursor modes to read: asking for them fails,
// and that failure must not spoil the calls after it.
TEST_F(Portal, AVersionOnePortalIsAskedToTheEnd) {
  fake({"--version", "1"});
  setenv("DBUS_SESSION_BUS_ADDRESS", (bus_.env().substr(bus_.env().find('=') + 1)).c_str(), 1);
  auto opened = portal::ScreenCast::open(portal::Request{portal::TokenStore("")});
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto* failure = std::get_if<portal::Failure>(&opened);
  ASSERT_EQ(failure, nullptr) << failure->description;
  auto& cast = std::get<std::unique_ptr<portal::ScreenCast>>(opened);
  EXPECT_EQ(cast->grant().node, 42u);
  EXPECT_EQ(cast->grant().width, 640);
  EXPECT_TRUE(cast->takeRemote().valid());
  EXPECT_EQ(calls(), (std::vector<std::string>{"CreateSession", "SelectSources", "Start", "OpenPipeWireRemote"}));
}

// A request that gets no answer in time is closed, and its session with
// it: no dialog stays open for a client that gave up.
TEST_F(Portal, ARequestGivenUpOnIsClosed) {
  fake({"--hang", "SelectSources"});
  setenv("DBUS_SESSION_BUS_ADDRESS", (bus_.env().substr(bus_.env().find('=') + 1)).c_str(), 1);
  portal::Request request{portal::TokenStore("")};
  request.patience = 500ms;
  auto opened = portal::ScreenCast::open(request);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto* failure = std::get_if<portal::Failure>(&opened);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->description.rfind("no answer from the desktop portal to SelectSources within 1 s", 0), 0u)
      << failure->description;
  EXPECT_EQ(calls(4), (std::vector<std::string>{"CreateSession", "SelectSources", "Request.Close", "Session.Close"}));
}

// The tool ends while the person has not answered yet (its input closes, or
// a signal comes): the request and the session are closed first.
TEST_F(Portal, AToolThatEndsWhileTheDialogIsOpenClosesIt) {
  struct Case {
    const char* what;
    int signal;
  } cases[] = {{"end of input", 0}, {"SIGTERM", SIGTERM}};
  for (const auto& c : cases) {
    fake({"--hang", "SelectSources"});
    test::RunOptions options;
    test::Step end{called("SelectSources"), "", c.signal == 0};
    end.sendSignal = c.signal;
    options.steps = {end};
    auto r = scrnpipe(options);
    EXPECT_EQ(r.status, c.signal ? -1 : 0) << c.what;
    EXPECT_EQ(r.signal, c.signal) << c.what;
    EXPECT_EQ(calls(4), (std::vector<std::string>{"CreateSession", "SelectSources", "Request.Close", "Session.Close"}))
        << c.what;
    portal_.reset();
    test::writeFile(log_, "");
  }
}

// The person's "no" stands, even when a kept grant was offered: they are
// not asked again.
TEST_F(Portal, ANoAfterAKeptGrantIsNotAskedAgain) {
  fake({"--decline", "SelectSources"});
  std::string folder = bus_.dir() + "/state/scrnpipe";
  test::shell("mkdir -p -m 0700 '" + folder + "'");
  test::writeFile(folder + "/restore-token", "kept\n");
  auto r = scrnpipe({});
  EXPECT_EQ(r.err, "err the screen cast was declined (the desktop portal answered no to SelectSources)\n");
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(calls(3), (std::vector<std::string>{"CreateSession", "SelectSources restore_token=kept", "Session.Close"}));
}

// A restart after a stop (the stand-in's PipeWire remote is no PipeWire:
// every cast stops) offers the kept grant, and the portal puts it to the
// person again: a dialog. It gets the person's full patience, once; what
// comes of it ends the tool, rather than a restart showing it again.
TEST_F(Portal, ARestartThatAsksThePersonAgainWaitsOnceThenEnds) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    std::string err;  // the last line
    std::vector<std::string> restart;  // the calls of the restart
  } cases[] = {
      {"no answer",
       {"--hang", "Start"},
       "err no answer from the desktop portal to Start within 60 s (is a screen sharing dialog still open?)",
       {"CreateSession", "SelectSources restore_token=fake-token", "Start", "Request.Close", "Session.Close"}},
      {"a no after 12 s",
       {"--answer", "Start=12", "--decline", "Start"},
       "err the screen cast was declined (the desktop portal answered no to Start)",
       {"CreateSession", "SelectSources restore_token=fake-token", "Start", "Session.Close"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> flags = {"--from", "2"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    fake(flags);
    test::RunOptions options;
    options.timeout = 90s;
    auto r = scrnpipe(options);
    EXPECT_EQ(r.status, 4) << c.what << ": " << r.err;
    auto lines = test::lines(r.err);
    ASSERT_FALSE(lines.empty()) << c.what;
    EXPECT_EQ(lines.back(), c.err) << c.what;
    EXPECT_EQ(countOf(lines, "warn stopped"), 1u) << c.what << ": " << r.err;
    // Each wait is told: the kept grant late at 5 s, the person asked at 10.
    EXPECT_EQ(countOf(lines, "warn the desktop portal has not answered Start in 5 s, where a kept grant answers in "
                             "moments; waiting up to 60 s"),
              1u)
        << c.what << ": " << r.err;
    EXPECT_EQ(countOf(lines, "warn the desktop portal is asking the person again (no answer to Start from the kept "
                             "grant within 10 s); waiting up to 60 s"),
              1u)
        << c.what << ": " << r.err;
    std::vector<std::string> expected = {"CreateSession", "SelectSources", "Start", "OpenPipeWireRemote"};
    expected.insert(expected.end(), c.restart.begin(), c.restart.end());
    // The first cast's Session.Close comes as its stream goes, after the
    // restart began or before: the order of the rest is the test.
    std::vector<std::string> got = calls(expected.size() + 1);
    auto first = std::find(got.begin() + 4, got.end(), "Session.Close");
    ASSERT_NE(first, got.end()) << c.what;
    got.erase(first);
    EXPECT_EQ(got, expected) << c.what;
    portal_.reset();
    test::writeFile(log_, "");
    test::shell("rm -rf '" + bus_.dir() + "/state'");
  }
}

// In a Wayland session without an X server, what stops capture is said of
// the portal, not of X: no portal, or a bus that takes the connection and
// never answers (given up on within seconds).
TEST_F(Portal, WithoutAnXServerTheLineNamesThePortal) {
  struct Case {
    const char* what;
    bool silentBus;
    std::string err;
  } cases[] = {
      {"no portal on the bus", false, "err the desktop portal offers no ScreenCast interface\n"},
      {"a bus that never answers", true,
       "err the session bus did not answer within 5 s (asked for the desktop portal)\n"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<test::SilentServer> silent;
    std::vector<std::string> env;
    if (c.silentBus) {
      silent = std::make_unique<test::SilentServer>(bus_.dir() + "/silent");
      env = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + silent->path};
    }
    test::RunOptions options;
    options.timeout = 15s;
    auto r = scrnpipe(options, env);
    EXPECT_EQ(r.status, 4) << c.what;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.what << ": " << r.err;
  }
}

// The call that has the portal start its backend (CreateSession, the
// first) is waited for as long as a slow start takes, with a warn line
// while it is; the calls after it keep their short deadline.
TEST_F(Portal, ASlowBackendStartIsWaitedFor) {
  struct Case {
    const char* late;
    std::string err;  // the first line
    int status;
  } cases[] = {
      {"CreateSession=8",
       "warn the desktop portal is slow to answer CreateSession (its backend may be starting); waiting up to 40 s\n",
       0},
      {"SelectSources=8", "err the desktop portal did not answer the SelectSources call within 5 s\n", 4},
  };
  for (const auto& c : cases) {
    fake({"--late", c.late});
    test::RunOptions options;
    if (c.status == 0) options.steps = {test::closeWhen(called("OpenPipeWireRemote"))};
    auto r = scrnpipe(options);
    EXPECT_EQ(r.status, c.status) << c.late << ": " << r.err;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err) << c.late;
    if (c.status == 0) {
      EXPECT_EQ(r.err.find("err "), std::string::npos) << c.late << ": " << r.err;
    }
    portal_.reset();
    test::writeFile(log_, "");
  }
}

// Several backends run on the bus (GNOME's and wlroots' are often both
// installed); only the one that serves the cast ends it by leaving. The
// other leaves first: the end names the one that casts.
TEST_F(Portal, OnlyTheBackendThatCastsEndsTheCastByLeaving) {
  struct Case {
    const char* backends;  // in the order they leave
    const char* serving;
  } cases[] = {{"gnome,wlr", "wlr"}, {"wlr,gnome", "gnome"}};
  for (const auto& c : cases) {
    fake({"--backends", c.backends, "--serving", c.serving});
    auto opened = open(portal::Request{portal::TokenStore("")});
    auto* failure = std::get_if<portal::Failure>(&opened);
    ASSERT_EQ(failure, nullptr) << failure->description;
    auto& cast = std::get<std::unique_ptr<portal::ScreenCast>>(opened);
    portal_->send("leave");
    ASSERT_EQ(portal_->readLine(), "left");
    test::eventually("the cast to end", [&] {
      cast->process();
      return cast->ended().has_value();
    });
    EXPECT_EQ(cast->ended().value_or(""), std::string("the desktop portal went away (org.freedesktop.impl.portal.desktop.") +
                                              c.serving + " left the session bus)")
        << c.backends;
    cast.reset();
    portal_.reset();
  }
}

// Start names several streams though one monitor was asked for: the
// monitor is the last one that is one (or does not say what it is), as
// KDE's portal names the person's choice last.
TEST_F(Portal, OfSeveralStreamsTheLastMonitorIsCast) {
  struct Case {
    const char* types;  // source types: 1 monitor, 2 window, 0 not said
    uint32_t node;
    int64_t width;
  } cases[] = {{"0,0,0", 44, 680}, {"1,1,2", 43, 660}, {"2,2", 43, 660}};
  for (const auto& c : cases) {
    fake({"--streams", c.types});
    auto opened = open(portal::Request{portal::TokenStore("")});
    auto* failure = std::get_if<portal::Failure>(&opened);
    ASSERT_EQ(failure, nullptr) << failure->description;
    auto& cast = std::get<std::unique_ptr<portal::ScreenCast>>(opened);
    EXPECT_EQ(cast->grant().node, c.node) << c.types;
    EXPECT_EQ(cast->grant().width, c.width) << c.types;
    cast.reset();
    portal_.reset();
  }
}

// A first request waits for a person: once that has taken 5 s a line says
// what is waited for, at whichever step the portal shows its dialog.
TEST_F(Portal, AWaitForThePersonIsToldWithinSeconds) {
  for (const char* step : {"SelectSources", "Start"}) {
    fake({"--hang", step});
    const std::string line = std::string("warn waiting for the desktop portal's answer to ") + step +
                             ": a screen sharing dialog for the person, or a desktop that does not answer; waiting "
                             "up to 60 s";
    test::RunOptions options;
    options.steps = {test::closeWhen(test::errHas(line))};
    options.timeout = 30s;
    auto r = scrnpipe(options);
    EXPECT_EQ(r.status, 0) << step;
    EXPECT_EQ(r.err, line + "\n") << step;
    portal_.reset();
  }
}

// Once a cast ran, a restart the portal answers with a failure is a stop
// without a size line (there is nothing to size), and the restarts go on.
TEST_F(Portal, ARestartWithoutACastIsAStopWithoutASize) {
  fake({"--from", "2", "--fail", "CreateSession"});
  test::RunOptions options;
  options.steps = {test::closeWhen(test::errHas("warn stopped the desktop portal could not start", 3))};
  options.timeout = 30s;
  auto r = scrnpipe(options);
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = test::lines(r.err);
  EXPECT_EQ(countOf(lines, "size "), 1u) << r.err;
  EXPECT_EQ(countOf(lines, "warn stopped the desktop portal could not start a screen cast (CreateSession ended with "
                           "code 2)"),
            lines.size() - 2)
      << r.err;
}

// A window X11 does not know is asked of the portal, as a window: its
// grant is kept for its id alone; a portal without windows finds none.
TEST_F(Portal, AWindowIsAskedForAndKeptByItsId) {
  fake({"--windows"});
  struct Case {
    const char* id;
    std::string select;  // the run's SelectSources
  } cases[] = {
      {"5", "SelectSources types=2"},
      {"5", "SelectSources types=2 restore_token=fake-token"},
      {"6", "SelectSources types=2"},
  };
  for (const auto& c : cases) {
    test::writeFile(log_, "");
    test::RunOptions options;
    options.timeout = 30s;
    auto r = scrnpipe(options, {}, {"30", "1920", c.id});
    auto got = calls();
    EXPECT_EQ(std::count(got.begin(), got.end(), c.select), 1) << c.id << ": " << test::readFile(log_);
  }
  const std::string folder = bus_.dir() + "/state/scrnpipe/";
  EXPECT_EQ(test::readFile(folder + "restore-token-window-5"), "fake-token\n");
  EXPECT_EQ(test::readFile(folder + "restore-token-window-6"), "fake-token\n");
  struct stat st {};
  EXPECT_NE(stat((folder + "restore-token").c_str(), &st), 0) << "a window's grant kept as the screen's";
}

TEST_F(Portal, AWindowThePortalCannotGiveEndsTheRun) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    std::string err;
    int status;
  } cases[] = {
      {"no windows offered", {}, "err 找不到視窗 5\n", 3},
      {"declined", {"--windows", "--decline", "Start"},
       "err the screen cast was declined (the desktop portal answered no to Start)\n", 4},
  };
  for (const auto& c : cases) {
    fake(c.flags);
    auto r = scrnpipe({}, {}, {"30", "1920", "5"});
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
    portal_.reset();
  }
}

}  // namespace
