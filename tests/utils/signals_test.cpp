#include "utils/signals.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/forked.h"
#include "support/test_support.h"
#include "utils/cleanup.h"
#include "utils/console.h"
#include "utils/context.h"
#include "utils/fd.h"
#include "utils/files.h"
#include "utils/process.h"

namespace kelvora::utils {
namespace {

using kelvora::testing::CapturedOutput;
using kelvora::testing::Exit;
using kelvora::testing::TempDir;
using kelvora::testing::WriteStandInCommand;

const std::string message = "\nReceived interrupt signal. Shutting down gracefully...\n";

// Exit statuses of a child that finds something wrong on its way.
enum ChildFailure { NotCancelled = 3, ProgramDidNotStart, SignalNotPassedOn, WriteDidNotFail };

// Runs `body` in a forked child (the watcher lives for the rest of its
// process, and a second interrupt ends that process) and tells how it ended.
// An alarm ends a child that hangs.
Exit runInChild(const std::function<void()>& body) {
  auto end = kelvora::testing::RunForked([&](Fd&) {
    ::alarm(20);
    struct rlimit noCore {};
    ::setrlimit(RLIMIT_CORE, &noCore);
    body();
    return 0;
  });
  EXPECT_TRUE(end.has_value()) << end.error().Text();
  return end ? end->exit : Exit{};
}

std::string readSmallFile(const std::string& path) {
  std::string text;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd) (void)ReadAll(fd.Get(), text);
  return text;
}

// Waits (with a generous guard) until `path` holds `want`, and returns what
// it holds.
std::string waitForText(const std::string& path, const std::string& want) {
  std::string text;
  for (int i = 0; i < 1000 && (text = readSmallFile(path)) != want; ++i) ::usleep(10000);
  return text;
}

// Everything a second interrupt or a hangup must undo: a temporary file, echo
// turned off on a terminal, and an outside program that writes down the
// signals reaching it. Made in the test, set going in the child.
struct Scene {
  TempDir dir;
  CapturedOutput out;
  std::string signals = dir.Path("signals");
  // Its output goes nowhere: once the program that ran it has ended, the
  // shell's note about a killed command would meet a closed pipe.
  std::string program = WriteStandInCommand(dir.MakeDir("bin"), "program",
                                            "exec >/dev/null 2>&1\n"
                                            "for s in INT TERM HUP QUIT; do trap \"echo $s >> " + signals +
                                                "; [ $s = INT ] || exit 1\" $s; done\n"
                                                "echo started >> " + signals + "\n"
                                                "while :; do sleep 0.05; done");
  int master = -1;
  int slave = -1;

  Scene() { EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Scene() {
    ::close(master);
    ::close(slave);
  }

  // In the child: the watcher and everything to undo, alive until the child
  // ends.
  void start(Context& ctx, bool withProgram, std::function<void(int)> ended = {}) {
    BlockInterruptSignals();
    StartInterruptWatcher(ctx, out.Fd(), message, std::move(ended));
    static std::optional<TempFile> temp;
    if (auto made = TempFile::Create(dir.Root(), "tlp.conf.backup.1")) temp.emplace(std::move(*made));
    termios saved{};
    ::tcgetattr(slave, &saved);
    static std::optional<TerminalRestore> restore;
    restore.emplace(slave, saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(slave, TCSANOW, &quiet);
    if (!withProgram) return;
    std::thread([p = program] { (void)RunCommand(p, {}); }).detach();
    if (waitForText(signals, "started\n") != "started\n") ::_exit(ProgramDidNotStart);
    // Known to the watcher a moment after it has started.
    for (int i = 0; i < 1000 && !MainFlowWaiting(); ++i) ::usleep(10000);
  }

  bool echoOn() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // What is in the scratch directory besides the stand-in and its notes.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.Root().c_str())) {
      while (const dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != "bin" && name != "signals") names.push_back(name);
      }
      ::closedir(d);
    }
    return names;
  }
};

bool waitUntilCancelled(const Context& ctx) {
  pollfd p{ctx.WakeFd(), POLLIN, 0};
  return ::poll(&p, 1, 10000) == 1;
}

TEST(InterruptWatcherTest, FirstInterruptCancelsSecondQuitsAtOnce) {
  struct Case {
    const char* name;
    int first, second;
    bool withProgram;  // an outside program runs meanwhile
    int wantStatus;
    std::string wantOutput;
    std::string wantSignals;  // as the outside program saw them
  };
  const Case cases[] = {
      {"Ctrl-C twice while a program runs", SIGINT, SIGINT, true, 130, message + std::string(QuitAgainLine),
       "started\nINT\nTERM\n"},
      {"SIGTERM twice while a program runs", SIGTERM, SIGTERM, true, 143, message + std::string(QuitAgainLine),
       "started\nTERM\n"},
      {"Ctrl-C, then SIGTERM, nothing waiting", SIGINT, SIGTERM, false, 143, message, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    ASSERT_TRUE(scene.echoOn());
    const Exit end = runInChild([&] {
      static Context& ctx = *new Context;
      scene.start(ctx, c.withProgram);
      ::kill(::getpid(), c.first);
      if (!waitUntilCancelled(ctx)) ::_exit(NotCancelled);
      // The first reaches the program as a Ctrl-C would on a shared
      // terminal; the second comes once it has.
      const std::string passedOn = std::string("started\n") + (c.first == SIGINT ? "INT\n" : "TERM\n");
      if (c.withProgram && waitForText(scene.signals, passedOn) != passedOn) ::_exit(SignalNotPassedOn);
      // The run goes on after the first.
      ::kill(::getpid(), c.second);
      for (;;) ::pause();
    });
    ASSERT_TRUE(end.exited) << end.Describe();
    EXPECT_EQ(end.code, c.wantStatus);
    EXPECT_EQ(scene.out.Text(), c.wantOutput);
    EXPECT_TRUE(scene.echoOn());
    EXPECT_TRUE(scene.leftovers().empty()) << scene.leftovers().front();
    EXPECT_EQ(waitForText(scene.signals, c.wantSignals), c.wantSignals);
  }
}

// At a prompt the first interrupt ends the program at once: nothing more is
// printed than the message and the run's last line.
TEST(InterruptWatcherTest, AtAPromptTheFirstInterruptEndsTheProgram) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(::strsignal(sig));
    Scene scene;
    const Exit end = runInChild([&] {
      static Context& ctx = *new Context;
      const int out = scene.out.Fd();
      scene.start(ctx, false, [out](int s) { (void)WriteAll(out, "ended by " + std::to_string(s) + "\n"); });
      int fds[2];
      if (::pipe(fds) != 0) ::_exit(ProgramDidNotStart);
      Console console(fds[0], out);
      console.StopWhenCancelled(&ctx);
      // The prompt is up, its answer not read yet.
      console.Print("Question: ");
      ::kill(::getpid(), sig);
      (void)console.ReadLineAnswer();
      (void)WriteAll(out, "went on\n");
    });
    ASSERT_TRUE(end.exited) << end.Describe();
    EXPECT_EQ(end.code, 128 + sig);
    EXPECT_EQ(scene.out.Text(), "Question: " + message + "ended by " + std::to_string(sig) + "\n");
    EXPECT_TRUE(scene.echoOn());
    EXPECT_TRUE(scene.leftovers().empty()) << scene.leftovers().front();
  }
}

// An answer that arrives right behind the interrupt (the signal sent, then
// the line written at once) is never acted on, however the two meet: the
// program ends with the signal's status and the message, every time, and the
// question is not asked once the interrupt has come.
TEST(InterruptWatcherTest, AnAnswerRightBehindTheInterruptIsNeverActedOn) {
  constexpr int rounds = 40;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const int sig = round % 2 == 0 ? SIGINT : SIGTERM;
    CapturedOutput out;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Fd readEnd(fds[0]), writeEnd(fds[1]);
    const Exit end = runInChild([&] {
      static Context& ctx = *new Context;
      const int outFd = out.Fd();
      BlockInterruptSignals();
      StartInterruptWatcher(ctx, outFd, message,
                            [outFd](int s) { (void)WriteAll(outFd, "ended by " + std::to_string(s) + "\n"); });
      Console console(readEnd.Get(), outFd);
      console.StopWhenCancelled(&ctx);
      // The signal and the answer come from a second thread of the child,
      // back to back, a few microseconds later each round, so that the pair
      // lands at every point of the prompt's wait.
      std::thread([&, round] {
        ::usleep(static_cast<useconds_t>(round * 25));
        ::kill(::getpid(), sig);
        (void)WriteAll(writeEnd.Get(), "y\n");
      }).detach();
      // An interrupt that came before the prompt leaves nothing to ask: the
      // answer is empty, and the run ends as interrupted at its next step.
      const std::string answer = GetUserInput(console, "Question", "");
      if (!answer.empty()) (void)WriteAll(outFd, "acted on " + answer + "\n");
      ::_exit(ctx.Cancelled() ? 128 + ctx.Signal() : 0);
    });
    ASSERT_TRUE(end.exited) << end.Describe();
    EXPECT_EQ(end.code, 128 + sig);
    // The interrupt came at the prompt (shown, or about to be), or before it.
    const std::string text = out.Text();
    const std::string ended = message + "ended by " + std::to_string(sig) + "\n";
    EXPECT_TRUE(text == "Question: " + ended || text == ended || text == message) << text;
  }
}

// Inside a computation with nothing under way to finish, the first interrupt
// ends the program at once, with the undoing of a second one and the run's
// own last line.
TEST(InterruptWatcherTest, TheFirstInterruptEndsAComputationAtOnce) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(::strsignal(sig));
    Scene scene;
    const Exit end = runInChild([&] {
      static Context& ctx = *new Context;
      const int out = scene.out.Fd();
      scene.start(ctx, false, [out](int s) { (void)WriteAll(out, "ended by " + std::to_string(s) + "\n"); });
      InterruptibleWork computing;
      ::kill(::getpid(), sig);
      // A computation that never ends by itself.
      volatile unsigned long spin = 0;
      for (;;) spin = spin + 1;
    });
    ASSERT_TRUE(end.exited) << end.Describe();
    EXPECT_EQ(end.code, 128 + sig);
    EXPECT_EQ(scene.out.Text(), message + "ended by " + std::to_string(sig) + "\n");
    EXPECT_TRUE(scene.echoOn());
    EXPECT_TRUE(scene.leftovers().empty()) << scene.leftovers().front();
  }
}

TEST(InterruptWatcherTest, HangupAndQuitUndoThenEndByTheSignal) {
  for (int sig : {SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(::strsignal(sig));
    Scene scene;
    const Exit end = runInChild([&] {
      static Context& ctx = *new Context;
      scene.start(ctx, true);
      ::kill(::getpid(), sig);
      for (;;) ::pause();
    });
    ASSERT_FALSE(end.exited) << end.Describe();
    EXPECT_EQ(end.code, sig);
    EXPECT_EQ(scene.out.Text(), "");
    EXPECT_TRUE(scene.echoOn());
    EXPECT_TRUE(scene.leftovers().empty()) << scene.leftovers().front();
    const std::string want = std::string("started\n") + (sig == SIGHUP ? "HUP\n" : "QUIT\n");
    EXPECT_EQ(waitForText(scene.signals, want), want);
  }
}

TEST(InterruptWatcherTest, WriteToAClosedOutputFailsQuietly) {
  const Exit end = runInChild([] {
    IgnoreBrokenPipes();
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(WriteDidNotFail);
    ::close(fds[0]);
    Console console(STDIN_FILENO, fds[1]);
    console.Print("lost\n");
    if (WriteAll(fds[1], "lost\n") || errno != EPIPE) ::_exit(WriteDidNotFail);
  });
  EXPECT_TRUE(end.Success()) << end.Describe();
}

}  // namespace
}  // namespace kelvora::utils
