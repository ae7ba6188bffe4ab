#pragma once

// The guard: what keeps the buttons blocked for a run and gives them back, however it ends.

#include <cstdio>
#include <string_view>

#include "command_process.h"
#include "command_result.h"
#include "run_records.h"

// What `run` was asked to guard: the command is arguments[commandIndex], its arguments follow;
// or, with a lifetime other than a command's, a time or a process already running.
struct RunRequest {
  int argumentCount = 0;
  const char16_t* const* arguments = nullptr;
  int commandIndex = 0;
  bool display = false;       // keep the display on too, not only the system
  bool wholeTree = false;     // follow every process the command starts
  bool holdShutdown = false;  // refuse a person's end of the session while the buttons are held
  Lifetime lifetime;
  // What the run holds (--what): kHolds bits; display and holdShutdown say the same of theirs.
  unsigned holds = kHoldsButtons | kHoldsIdle;
  // Why the buttons are held, as the person asked (--why), or empty.
  std::u16string_view why;
  // What the hold is, without a command of its own ("for 90m", "pid 1234").
  std::u16string_view held;
};

// Blocks the buttons exactly as block does, runs the command (or holds for the time or the
// process's life), and puts the saved values back when it ends, however it ends, unless
// someone else has changed the scheme meanwhile. The report, after the echo line the caller
// wrote, goes to `report`.
CommandResult GuardedRun(const RunRequest& request, std::FILE* report);
