#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>

// The platform's side of `run`: finding, starting and waiting for the command it wraps, and
// keeping interruptions from ending buttonguard while the scheme is blocked. One
// implementation file per platform; a process runs at most one command.

// Finds arguments[commandIndex], the command, and makes sure the platform can start it,
// before anything is touched. A name without a path separator is looked up in the absolute
// folders of PATH only, never in the current folder or beside buttonguard, since buttonguard
// runs elevated; a name with one is used as given. Returns 0 or the platform status (Win32)
// of why it cannot be run.
std::uint32_t FindCommand(int argumentCount, const char16_t* const* arguments, int commandIndex);

// What run holds the buttons for instead of a command of its own: a time (`run --for`,
// `--until`), or the life of a process already running (`--pid`).
struct Lifetime {
  enum class Kind { Command, Time, Process };
  Kind kind = Kind::Command;
  std::uint64_t milliseconds = 0;  // Time: counted from StartLifetime
  std::uint32_t processId = 0;     // Process
  // Time until a time of day: when `milliseconds` was reckoned, which the wait for the lock
  // and the block take their share of; 0 for a time span, which counts from the hold's start.
  std::time_t reckonedAt = 0;
};

// What is left of a hold of time at `now`: all of a span; of a time until a time of day, what
// has not passed since it was reckoned (all of it again if the clock went back).
inline std::uint64_t TimeLeft(const Lifetime& lifetime, std::time_t now) {
  if (lifetime.reckonedAt == 0 || now <= lifetime.reckonedAt) return lifetime.milliseconds;
  const std::uint64_t passed = static_cast<std::uint64_t>(now - lifetime.reckonedAt) * 1000;
  return passed >= lifetime.milliseconds ? 0 : lifetime.milliseconds - passed;
}

// The longest time run holds for: thirty days.
inline constexpr std::uint64_t kLongestHold = std::uint64_t{30} * 24 * 3600 * 1000;

// For a process's life: finds the process that has this id now and makes sure it can be
// waited for, before anything is touched; that process, and no later one given its id, is
// waited for. Returns 0 or the platform status (Win32) of why not.
std::uint32_t WatchProcess(std::uint32_t processId);

// Starts the hold of a lifetime other than a command's, in place of StartCommand: a time
// counts from here. From here until it ends, Ctrl+C (POSIX: SIGINT, SIGQUIT, and SIGTERM and
// SIGHUP as always) ends the hold early, as it would have ended a command.
void StartLifetime(const Lifetime& held);

// Opens the file `path` names for run's report, adding to what it holds (making it when
// there is none); run's command does not inherit it. Null with the platform status (Win32)
// when it cannot be opened.
std::FILE* OpenReportFile(const char16_t* path, std::uint32_t& status);

// True for the statuses that mean "there is no such command" rather than "it cannot be run".
bool IsNotFoundStatus(std::uint32_t status);

// From here on, Ctrl+C and its kin reach the command but not buttonguard, and signals meant
// to end buttonguard are passed on to the command; where the platform can, one that comes
// before the command has started is passed on to it once it has. Where the platform ends the
// process anyway (console closed, logoff, shutdown), `beforeTheEnd` is called first, on
// another thread; it takes the scheme lock itself. `beforeRefusing` is called the same way
// before a held end of the session is refused (HoldSessionEnd): the platform may end the
// process for the refusal.
void HoldInterruptions(void (*beforeTheEnd)(), void (*beforeRefusing)());

// Whether the platform has said it is about to end the process (console closed, logoff,
// shutdown): set before `beforeTheEnd` is called, and from then on nothing may start. Never
// on POSIX, where nothing ends the process behind the main thread's back.
bool EndAnnounced();

// With run --hold-shutdown, from the moment the buttons are blocked until they are put back: a
// person's Shut down, Restart or Sign out is refused, and the shutdown screen gives `reason`
// (run's --why, or a command's file name: "flash.exe: buttons and lid blocked"). Windows ends a console program that
// refuses, so the values go back before the refusal (`beforeRefusing`); where the refusal
// holds and the session goes on, run blocks them again. A forced end is never refused, and
// neither is the Restart Manager's request to close buttonguard: those go through as without
// the hold, the values put back first. Where the platform has no such request (POSIX),
// nothing is held.
void HoldSessionEnd(std::u16string_view reason);
void ReleaseSessionEnd();

// Held around every use of the power functions once interruptions are held, since
// `beforeTheEnd` may run at any moment.
void LockScheme();
void UnlockScheme();

// Held while report lines made under the scheme lock are written, taken before that lock is
// let go: the lines keep the order of the work that made them, whichever thread did it.
void LockReport();
void UnlockReport();

// Whether this platform can wait for every process the command starts (`run --tree`): in a
// job object on Windows, as a child subreaper's descendants on Linux, not at all elsewhere.
#if defined(_WIN32) || defined(__linux__)
inline constexpr bool kCanFollowTree = true;
#else
inline constexpr bool kCanFollowTree = false;
#endif

// Starts the command found, with buttonguard's standard input, output and error; on Windows
// those three are the only handles it inherits. With `wholeTree`, every process the command
// starts, and they in turn, is followed from its first instant: on Windows in a job object
// made before the command runs (a process may still leave it on purpose, by breakaway); on
// Linux as buttonguard's descendants, which come back to it when their parent ends. Returns 0
// or the platform status (Win32) of why it could not start.
std::uint32_t StartCommand(bool wholeTree);

// WAIT_TIMEOUT: the command is still running.
inline constexpr std::uint32_t kCommandStillRunning = 258;

// Waits at most `milliseconds` for the command to end (or the lifetime StartLifetime began:
// the time to run out, the process to end, with exit status 0; or an interruption, with the
// status a command ended that way has: 128 plus the signal on POSIX, 0xC000013A for Ctrl+C
// on Windows), and with the whole tree followed, for
// the last process of the tree too; gives the command's own exit status (128 plus the signal
// that ended it) in `exitStatus`. Returns 0, kCommandStillRunning, or the platform status
// (Win32) of why the wait or the status could not be had. Signals passed on while it waits
// reach every process of the tree still alive.
std::uint32_t WaitForCommand(std::int32_t& exitStatus, unsigned milliseconds);
