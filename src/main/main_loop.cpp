#include "main/main_loop.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/base.h"
#include "procfs/procfs.h"
#include "protocol/protocol.h"

namespace treemon {
namespace {

// A sidecar started with a closed descriptor still needs 0, 1 and 2 to mean what they should, or the first file
// it opens would become its standard output.
void openClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// As the init of a pid namespace (a container's entry point, or `unshare --pid --fork`), treemon has two duties no
// other process has. The kernel drops every signal whose action is the default when it is sent to a namespace's init,
// so SIGTERM, SIGINT and SIGHUP, which end treemon anywhere else, would be lost: each gets a handler that ends the
// process at once. The kernel does not let an init die of its own signal either, so instead of raising it again the
// handler exits with 128 and the signal's number, the status a shell reports for a process the signal killed. The
// handler keeps no state and _exit is async-signal-safe, so nothing is shared with either thread. A self-pipe or a
// signalfd would take descriptors a pass may be short of, and the main loop, which waits on the command channel,
// could not watch them without a wake-up of its own; it would end the process no sooner. Second, every process of the
// namespace whose parent ends is handed to its init. treemon starts no child, so every child it has is such an orphan
// (or was started by whatever ran before treemon in this process): with SIGCHLD ignored the kernel reaps each as it
// ends, and those that had ended before are reaped here once. Anywhere else nothing changes: the three signals keep
// their default action.
void endOnTerminationSignal(int signalNumber) { ::_exit(128 + signalNumber); }

void takeInitDuties() {
  struct sigaction action {};
  action.sa_handler = endOnTerminationSignal;
  ::sigemptyset(&action.sa_mask);
  for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signalNumber, &action, nullptr);
  ::signal(SIGCHLD, SIG_IGN);
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// A snapshot line of a thousand processes is about 400 KB, six times a pipe's default capacity, so a pass would
// wait on the host's reader again and again to hand it over. A wider pipe takes the line in one go; where the
// kernel refuses (standard output is not a pipe, or the size is over its limit for us), nothing changes.
void widenOutputPipe(int fd) {
  for (const int bytes : {1 << 20, 1 << 18}) {
    if (::fcntl(fd, F_GETPIPE_SZ) >= bytes || ::fcntl(fd, F_SETPIPE_SZ, bytes) != -1 || errno != EPERM) return;
  }
}

// Standard error may be non-blocking like the other two streams; a full pipe is waited for, as a blocking write
// would, so the one line that says why treemon stopped is not lost.
void writeToStandardError(std::string_view line) { writeAll(STDERR_FILENO, line); }

// Memory that runs out ends treemon abnormally, with one line of its own on standard error instead of the runtime's
// report of an uncaught exception. It is caught on each thread at its top (the intake thread's is told here through
// the channel), always between two messages, so standard output holds whole lines only; what a failed pass had
// started in the writer's buffer is dropped with the process. The line is a constant, as nothing may be allocated.
constexpr std::string_view kOutOfMemoryLine = "Error: out of memory\n";
constexpr std::string_view kIntakeOutOfMemoryLine = "Error: out of memory reading a command line\n";

[[noreturn]] void endOutOfMemory(std::string_view line) {
  writeToStandardError(line);
  std::abort();
}

}  // namespace

LoopEnd runMainLoop(CommandChannel& channel, Controller& controller) {
  for (;;) {
    const DueCheckResult due = controller.runDueCheck();
    if (!due.failure.ok()) return LoopEnd{due.failure};
    Received received = channel.receive(due.waitBound);
    if (const auto* disconnected = std::get_if<ChannelDisconnected>(&received)) {
      return LoopEnd{{}, disconnected->senderEnd == SenderEnd::OutOfMemory};
    }
    if (std::holds_alternative<ChannelTimeout>(received)) continue;
    const HandleResult handled = controller.handle(std::get<IntakeItem>(std::move(received)));
    switch (handled.outcome) {
      case Outcome::Continue:
        break;
      case Outcome::Stop:
        return LoopEnd{};
      case Outcome::OutputFailure:
        return LoopEnd{handled.failure};
    }
  }
}

namespace {

// From hello to the end of the main loop; the writer is flushed and closed by the caller.
LoopEnd runFromHello(CommandChannel& channel, MessageWriter& writer) {
  const auto ownPid = static_cast<uint32_t>(::getpid());
  const IoStatus hello = writer.sendHello(ownPid);
  if (!hello.ok()) return LoopEnd{hello};
  try {
    std::thread intake(runCommandIntake, STDIN_FILENO, std::ref(channel));
    intake.detach();
    // The intake thread reads standard input and nothing else, while a pass reads thousands of process files.
    // On a descriptor table that two threads share, the kernel takes and drops a reference to the open file
    // around every one of those reads; a table of the main thread's own is spared that. The intake keeps the
    // table it has, with the standard streams in it. Should the kernel refuse, the table stays shared: only
    // slower.
    ::unshare(CLONE_FILES);
  } catch (const std::system_error& error) {
    writeToStandardError("fatal error: failed to spawn thread: " + osErrorText(error.code().value()) + "\n");
    std::abort();
  }
  // No process is read until the host asks; the source only takes the boot time and tick rate here.
  raiseOpenFileLimit();
  SystemClock clock;
  LinuxProcessSource source;
  Controller controller(writer, clock, source);
  return runMainLoop(channel, controller);
}

}  // namespace

int runSidecar(CommandChannel& channel) {
  openClosedStandardDescriptors();
  ::signal(SIGPIPE, SIG_IGN);
  if (::getpid() == 1) takeInitDuties();
  widenOutputPipe(STDOUT_FILENO);
  LoopEnd end;
  try {
    MessageWriter writer(STDOUT_FILENO);
    end = runFromHello(channel, writer);
    if (end.intakeRanOutOfMemory) endOutOfMemory(kIntakeOutOfMemoryLine);
    channel.closeReceiver();
    writer.close();
  } catch (const std::bad_alloc&) {
    // The writer is gone without draining: whatever a message had left in its buffer is dropped, not sent.
    endOutOfMemory(kOutOfMemoryLine);
  }
  if (end.failure.ok()) return 0;
  writeToStandardError("Error: " + describeIoFailure(end.failure) + "\n");
  return 1;
}

}  // namespace treemon
