/*
 * Starts child processes for end-to-end tests and gathers what they write. Every starter calls
 * Launch, which builds argv and a merged environment before forking. The child then applies the
 * options and points its standard output and error at the descriptors it was given. In the parent,
 * the starter closes its own copies of /dev/null and any pipe write end. RunProcess drains both
 * pipes and then reaps the child, while the Start functions leave reaping to WaitProcess.
 * WaitsForLock reads /proc/locks to tell whether a process is queued on a file's flock.
 */
#include "process_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace {

// Used as both the group id and the user id for ProcessOptions::unprivileged.
constexpr uid_t kNobody = 65534;

// An inherited entry is dropped when any entry of `extra` starts with its "NAME=" prefix. For
// example, inherited "PATH=/bin" with extra {"PATH=/x"} yields only "PATH=/x".
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // The prefix keeps the '=' so that "PATH" never matches an unrelated "PATHEXT=...".
    const std::string name = text.substr(0, text.find('=') + 1);
    bool overridden = false;
    for (const std::string& replacement : extra) overridden |= replacement.rfind(name, 0) == 0;
    if (!overridden) merged.push_back(text);
  }
  // Within `extra`, a later setting of a name replaces an earlier one.
  for (std::size_t i = 0; i < extra.size(); ++i) {
    const std::string name = extra[i].substr(0, extra[i].find('=') + 1);
    bool replacedLater = false;
    for (std::size_t j = i + 1; j < extra.size(); ++j)
      replacedLater |= extra[j].rfind(name, 0) == 0;
    if (!replacedLater) merged.push_back(extra[i]);
  }
  return merged;
}

// The pointers point into the strings' own buffers, so `strings` must outlive them and stay
// unchanged. The trailing null ends the list as execve requires.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Forks and execs with `outputFd` and `errorFd` as the child's standard output and error.
// Every other descriptor of ours is close-on-exec.
pid_t Launch(const std::string& program, const std::vector<std::string>& arguments,
             const ProcessOptions& options, int outputFd, int errorFd) {
  // This copy is non-const because Pointers needs writable buffers. It stays alive across the
  // fork.
  std::vector<std::string> argumentCopy = arguments;
  std::vector<std::string> environment = MergedEnvironment(options.extraEnvironment);
  std::vector<char*> argv = Pointers(argumentCopy);
  std::vector<char*> envp = Pointers(environment);

  // argv and envp are built before fork because allocating is not async-signal-safe in the child.
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    if (options.ownProcessGroup) setpgid(0, 0);
    if (options.alarmBlocked) {
      sigset_t alarm;
      sigemptyset(&alarm);
      sigaddset(&alarm, SIGALRM);
      sigprocmask(SIG_BLOCK, &alarm, nullptr);
    }
    // dup2 clears close-on-exec on the new descriptor, so standard output and error survive
    // execve.
    dup2(outputFd, STDOUT_FILENO);
    dup2(errorFd, STDERR_FILENO);
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) {
      // 126 marks a failed setup and 127 a failed execve, as shells report them.
      _exit(126);
    }
    if (options.unprivileged && geteuid() == 0) {
      // Groups and gid are dropped before setuid, since after setuid to kNobody the process can no
      // longer change them.
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return child;
}

int OpenDevNull() {
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) throw std::runtime_error("cannot open /dev/null");
  return devNull;
}

}  // namespace

int WaitProcess(pid_t process) {
  int status = 0;
  // Retries when a signal interrupts the wait. Any other failure yields -1.
  while (waitpid(process, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t StartProcess(const std::string& program, const std::vector<std::string>& arguments,
                   const ProcessOptions& options) {
  const int devNull = OpenDevNull();
  const pid_t child = Launch(program, arguments, options, devNull, devNull);
  // The child already holds its own copies through dup2.
  close(devNull);
  return child;
}

pid_t StartProcessWithPipe(const std::string& program, const std::vector<std::string>& arguments,
                           const ProcessOptions& options, int childDescriptor, int& readEnd) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int devNull = OpenDevNull();
  // Any value other than STDOUT_FILENO sends the pipe to standard error.
  const bool output = childDescriptor == STDOUT_FILENO;
  const pid_t child = Launch(program, arguments, options, output ? pipeEnds[1] : devNull,
                             output ? devNull : pipeEnds[1]);
  close(devNull);
  // Without this close, the reader would never see end of file, because this process would still
  // hold a writer.
  close(pipeEnds[1]);
  readEnd = pipeEnds[0];
  return child;
}

pid_t StartProcessWithDescriptors(const std::string& program,
                                  const std::vector<std::string>& arguments,
                                  const ProcessOptions& options, int output, int error) {
  const int devNull = OpenDevNull();
  const pid_t child = Launch(program, arguments, options, output >= 0 ? output : devNull,
                             error >= 0 ? error : devNull);
  close(devNull);
  return child;
}

ProcessRun RunProcess(const std::string& program, const std::vector<std::string>& arguments,
                      const ProcessOptions& options) {
  int outputPipe[2];
  int errorPipe[2];
  if (pipe2(outputPipe, O_CLOEXEC) != 0 || pipe2(errorPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // With no reader, the child's writes to standard output fail with EPIPE or raise SIGPIPE. poll
  // skips the -1 entry.
  if (options.outputClosed) {
    close(outputPipe[0]);
    outputPipe[0] = -1;
  }
  const pid_t child = Launch(program, arguments, options, outputPipe[1], errorPipe[1]);
  close(outputPipe[1]);
  close(errorPipe[1]);

  // Both at once, so that a child filling one pipe never waits on a reader busy with the other.
  ProcessRun run;
  pollfd readers[2] = {{outputPipe[0], POLLIN, 0}, {errorPipe[0], POLLIN, 0}};
  std::string* texts[2] = {&run.output, &run.errors};
  // Counts only the pipes still being read: 2 normally, 1 when output is closed.
  int open = (outputPipe[0] >= 0 ? 1 : 0) + 1;
  while (open > 0) {
    if (poll(readers, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Any other poll failure stops reading and goes straight to reaping.
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (readers[i].fd < 0 || readers[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(readers[i].fd, buffer, sizeof buffer);
      // An interrupted read is retried on the next poll round.
      if (got < 0 && errno == EINTR) continue;
      // End of file or a read error retires that pipe.
      if (got <= 0) {
        close(readers[i].fd);
        readers[i].fd = -1;
        --open;
        continue;
      }
      texts[i]->append(buffer, static_cast<std::size_t>(got));
    }
  }
  // The child is reaped only after both pipes are done.
  run.exitStatus = WaitProcess(child);
  return run;
}

std::string ReadToEnd(int descriptor) {
  std::string text;
  char buffer[512];
  // Stops at end of file or at any read error, an interrupted read included.
  for (ssize_t got; (got = read(descriptor, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(descriptor);
  return text;
}

bool WaitsForLock(pid_t process, const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  // "1: -> FLOCK  ADVISORY  WRITE PID MAJOR:MINOR:INODE 0 EOF"
  // Appended, not added to a literal: g++ 12's -O2 mistakes that for an overlapping copy.
  std::string pid(1, ' ');
  // Spaces on both sides make the whole number match, so pid 42 matches " 42 " but not " 420 ".
  pid.append(std::to_string(process)).append(1, ' ');
  std::string inode(1, ':');
  inode.append(std::to_string(info.st_ino)).append(1, ' ');
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // Only lines for waiters contain " -> ". The match uses the inode alone, not the device.
    if (line.find(" -> FLOCK ") != std::string::npos && line.find(pid) != std::string::npos &&
        line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}
