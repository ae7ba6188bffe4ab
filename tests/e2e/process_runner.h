#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ProcessOptions {
  // "NAME=value" entries added to this process's environment; they win over its own.
  std::vector<std::string> extraEnvironment{};
  // The reader of the child's standard output is gone before it starts.
  bool outputClosed = false;
  // When this process is root, the child runs as the unprivileged user "nobody" instead.
  bool unprivileged = false;
  // The child's current folder; empty: this process's.
  std::string workingDirectory{};
  // The child leads a process group of its own, as a shell's job does, so that a test can send
  // a signal to the group as a terminal would.
  bool ownProcessGroup = false;
  // The child starts with SIGALRM blocked, as some job runners leave it.
  bool alarmBlocked = false;
};

struct ProcessRun {
  std::string output;   // everything the process wrote to standard output
  std::string errors;   // everything it wrote to standard error
  int exitStatus = -1;  // -1 when it did not exit normally
};

// Runs `program` with `arguments` (argument 0 included) and waits for it.
ProcessRun RunProcess(const std::string& program, const std::vector<std::string>& arguments,
                      const ProcessOptions& options = {});

// Starts `program` with its standard output and error discarded; the caller waits with
// WaitProcess.
pid_t StartProcess(const std::string& program, const std::vector<std::string>& arguments,
                   const ProcessOptions& options = {});

// Starts `program` with its descriptor `childDescriptor` (1 or 2) writing into a pipe whose
// reading end goes to `readEnd`, for the caller to read while the process still runs; the
// other of the two is discarded.
pid_t StartProcessWithPipe(const std::string& program, const std::vector<std::string>& arguments,
                           const ProcessOptions& options, int childDescriptor, int& readEnd);

// Starts `program` with `output` and `error` (descriptors of the caller's; -1: discarded) as
// its standard output and error.
pid_t StartProcessWithDescriptors(const std::string& program,
                                  const std::vector<std::string>& arguments,
                                  const ProcessOptions& options, int output, int error);

// Reads `descriptor` until its writers close it, then closes it.
std::string ReadToEnd(int descriptor);

// The exit status, or -1 when the process did not exit normally (a signal ended it).
int WaitProcess(pid_t process);

// Whether `process` is queued for the flock of `path`, waiting while another holds it, as
// Linux lists such waiters in /proc/locks: a test's way to know that a run got as far as a
// lock without guessing how long that takes.
bool WaitsForLock(pid_t process, const std::string& path);

// How long a wait for a condition may take before the test gives up on it: far longer than
// anything takes on a busy machine, so that it only bounds a hang.
inline constexpr std::chrono::seconds kLongestWait{120};

// Polls `condition` until it holds; when kLongestWait has passed first, fails the test, naming
// `what` it was waiting for. Returns whether the condition held.
template <typename Condition>
bool WaitUntil(std::string_view what, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "gave up after " << kLongestWait.count() << " s waiting for " << what;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
