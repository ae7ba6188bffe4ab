#include "guarded_run.h"

#include "block_attempt.h"
#include "button_policy.h"
#include "command_process.h"
#include "dead_runs.h"
#include "followed_schemes.h"
#include "keep_awake.h"
#include "policy_code.h"
#include "report_writer.h"
#include "run_records.h"
#include "shared_schemes.h"
#include "win32_status.h"

namespace {

// What the thread that puts the scheme back needs: the main thread after the command, or on
// Windows the thread the platform calls when it is about to end the process. Touched only
// with the scheme lock held.
struct SchemeGuard {
  std::FILE* report = nullptr;
  bool blocked = false;  // schemes hold run's zeros and nobody has dealt with them yet
  bool ending = false;   // the end is announced and the schemes were put back: nothing may start
  std::uint32_t restoreStatus = 0;
  // The values went back for a refused end of the session, and are blocked again while
  // buttonguard lives on; one that could not be blocked again leaves the command unguarded.
  bool blockAgain = false;
  bool partlyUnguarded = false;
};

SchemeGuard guard;

// A stretch of work under the scheme lock, and under the lock all buttonguard processes share
// (when it could be had: `runsLockStatus` 0). Its report lines are written only once the locks
// are let go, so that the thread putting the scheme back before the end never waits behind a
// stalled report.
struct LockedScheme {
  HeldReportLines held;
  ReportTarget report{guard.report, &held};
  std::uint32_t runsLockStatus;

  // The shared lock first: a thread waiting for it holds nothing another thread of this run
  // needs, so the one putting the values back before the end waits for other processes only,
  // and (`hurried`) no longer than the platform gives it.
  explicit LockedScheme(bool hurried = false) {
    runsLockStatus = LockRuns(hurried);
    LockScheme();
  }
  ~LockedScheme() {
    if (runsLockStatus == 0) UnlockRuns();
    LockReport();
    UnlockScheme();
    WriteHeldReportLines(guard.report, held);
    UnlockReport();
  }
  LockedScheme(const LockedScheme&) = delete;
  LockedScheme& operator=(const LockedScheme&) = delete;
};

// Acts once, whichever thread comes first. Values other than run's zeros are a newer choice
// (a person, another tool, an overlapping run that already restored) and are never
// overwritten. Without the lock all processes share, nothing is written: the records keep
// what recovery needs.
void PutSchemeBack(const LockedScheme& scheme) {
  if (!guard.blocked) return;
  if (scheme.runsLockStatus != 0) {
    WriteRunsLockFailure(scheme.report, scheme.runsLockStatus);
    guard.restoreStatus = scheme.runsLockStatus;
    return;
  }
  guard.blocked = false;
  guard.restoreStatus = PutFollowedSchemesBack(scheme.report);
}

// Once the end is announced, whichever thread holds the lock first puts the scheme back.
// True when it is back (or was never blocked) and nothing more may start.
bool EndIfAnnounced(const LockedScheme& scheme) {
  // Said without the lock, as soon as the platform says the end is coming: the main thread may
  // get the lock first, and must then neither block nor start anything.
  if (EndAnnounced()) guard.ending = true;
  if (guard.ending) PutSchemeBack(scheme);
  return guard.ending;
}

// Zeros that a failed block wrote are run's own: the values it read go straight back; but for
// those another live run holds, whose zeros they were already.
void UndoBlock(ReportTarget report, const SchemeIdentifier& scheme, std::uint32_t sharedWith) {
  const ButtonPolicy saved = savedButtonPolicy;
  const unsigned fields = FieldsOf(OwnHolds());
  const SchemeShare share = sharedWith != 0 ? LookUpShare(scheme, fields) : SchemeShare{};
  const unsigned own = fields & ~share.liveFields;
  if (sharedWith != 0 && (share.status != 0 || own == 0)) {
    static_cast<void>(RemoveRunRecord(OwnRunRecord(scheme, saved)));
    WriteSchemeProcessLine(report, "left to run", nullptr, sharedWith);
    WriteSchemeProcessLine(EventKind::PutBack, "left to run", scheme, sharedWith);
    return;
  }
  savedButtonPolicy = saved;
  guard.restoreStatus = AccessSchemeButtonPolicy(PolicyAccessMode::Restore, scheme, true, own);
  if (guard.restoreStatus == 0) {
    static_cast<void>(RemoveRunRecord(OwnRunRecord(scheme, saved)));
    WriteLoggedValuesLine(report, EventKind::PutBack, "restored", scheme, false, saved);
  } else {
    WriteLoggedStatusLine(report, EventKind::Failure, "restore failed", scheme, false,
                          guard.restoreStatus);
  }
}

// The platform is about to end the process (console closed, logoff, shutdown).
void PutSchemeBackBeforeTheEnd() {
  const LockedScheme scheme(true);
  EndIfAnnounced(scheme);
}

// A person's end of the session, held, is about to be refused, for which the platform may end
// the process at once: the values go back first. Should the session go on, the main thread
// blocks them again.
void PutSchemeBackBeforeRefusing() {
  const LockedScheme scheme(true);
  WriteReportLine(scheme.report, "session end held");
  WriteEvent(EventKind::Warning, "session end held");
  if (guard.ending || !guard.blocked) return;
  PutSchemeBack(scheme);
  guard.blockAgain = !guard.blocked;
}

// "C:\Tools\flash.exe" and "flash.exe" are both "flash.exe".
std::u16string_view FileName(std::u16string_view program) {
  std::size_t start = program.size();
  while (start > 0 && program[start - 1] != u'\\' && program[start - 1] != u'/' &&
         program[start - 1] != u':') {
    --start;
  }
  program.remove_prefix(start);
  return program;
}

CommandResult SchemeFailure(std::uint32_t status) {
  return {HresultFromWin32(status), CommandOutcome::SchemeFailure};
}

CommandResult NotRun(std::uint32_t status) {
  return {HresultFromWin32(status), IsNotFoundStatus(status)
                                        ? CommandOutcome::CommandNotFound
                                        : CommandOutcome::CommandNotExecutable};
}

constexpr unsigned kFollowEvery = 1000;  // milliseconds

// ERROR_CANCELLED: the end announced (a logoff, a shutdown, the Restart Manager closing
// buttonguard) cancelled the guard, before the command could start or while it ran.
constexpr std::uint32_t kEndedBeforeTheStart = 1223;
constexpr std::uint32_t kGuardCancelled = kEndedBeforeTheStart;

CommandResult EndedBeforeTheStart(ReportTarget report) {
  WriteStatusLine(report, "not started", kEndedBeforeTheStart);
  if (guard.restoreStatus != 0) return SchemeFailure(guard.restoreStatus);
  return NotRun(kEndedBeforeTheStart);
}

}  // namespace

CommandResult GuardedRun(const RunRequest& request, std::FILE* report) {
  const bool ownCommand = request.lifetime.kind == Lifetime::Kind::Command;
  const std::u16string_view program =
      ownCommand ? std::u16string_view(request.arguments[request.commandIndex]) : request.held;
  // What the power request and the shutdown screen name: the reason given, or the program's
  // file name (never its arguments, which may hold secrets), or what the hold is.
  const std::u16string_view reason =
      !request.why.empty() ? request.why : ownCommand ? FileName(program) : program;
  SetEventOrigin(u"run", !request.why.empty() ? request.why : program);
  DescribeOwnRuns(request.holds, ownCommand ? FileName(program) : program, request.why);

  // A command that cannot be found or started, or a process that cannot be waited for, must
  // not cost the buttons anything.
  const std::uint32_t foundStatus =
      ownCommand ? FindCommand(request.argumentCount, request.arguments, request.commandIndex)
      : request.lifetime.kind == Lifetime::Kind::Process
          ? WatchProcess(request.lifetime.processId)
          : 0;
  if (foundStatus != 0) {
    WriteStatusLine({report}, "not started", foundStatus);
    return ownCommand ? NotRun(foundStatus)
                      : CommandResult{HresultFromWin32(foundStatus), CommandOutcome::CommandNotFound};
  }

  // A recovery must see this run alive as long as it lives, whatever token started it: settled
  // before its first record, or it writes none.
  if (const std::uint32_t status = AdmitRecoveryToThisProcess()) {
    WriteStatusLine({report}, "record failed", status);
    return SchemeFailure(status);
  }

  // A run killed before left its zeros behind: put back first, or this run would save them as
  // the user's values.
  if (const std::uint32_t status = LockRuns()) {
    WriteRunsLockFailure({report}, status);
    return SchemeFailure(status);
  }
  // What cannot be put back keeps its record for a later recovery, and the run goes on, but
  // never on such a scheme (below).
  UnrecoveredSchemes unrecovered;
  HeldReportLines recovered;
  static_cast<void>(RecoverDeadRuns({report, &recovered}, &unrecovered, false));
  UnlockRuns();
  // Only now: a report nobody reads must not hold up every other run.
  WriteHeldReportLines(report, recovered);

  guard = SchemeGuard{report, false, false, 0, false, false};
  HoldInterruptions(&PutSchemeBackBeforeTheEnd, &PutSchemeBackBeforeRefusing);
  {
    const LockedScheme scheme;
    if (EndIfAnnounced(scheme)) return EndedBeforeTheStart(scheme.report);
    if (scheme.runsLockStatus != 0) {
      WriteRunsLockFailure(scheme.report, scheme.runsLockStatus);
      return SchemeFailure(scheme.runsLockStatus);
    }
    // The zeros a dead run left there would be saved as the user's values.
    SchemeIdentifier active;
    if (unrecovered.Any() && QueryActiveScheme(active) == 0) {
      if (const std::uint32_t status = unrecovered.StatusOf(active)) {
        WriteLoggedStatusLine(scheme.report, EventKind::Failure, "not recovered", active, true,
                              status);
        return SchemeFailure(status);
      }
    }
    SchemeIdentifier first;
    const BlockAttempt attempt = AttemptBlock(scheme.report, first, true);
    if (!attempt.Blocked()) {
      if (attempt.policyStatus == kHeldByPolicyStatus) {
        WritePolicyOverridesLine(scheme.report, attempt.overrides);
      }
      if (attempt.recordStatus != 0) {
        WriteStatusLine(scheme.report, "record failed", attempt.recordStatus);
      }
      // The command never runs with buttons half blocked; zeros already written are undone.
      if (attempt.WroteSome()) UndoBlock(scheme.report, first, attempt.sharedWith);
      return SchemeFailure(attempt.FailureStatus());
    }
    StartFollowing(first, savedButtonPolicy);
    guard.blocked = true;
    if (request.holdShutdown) HoldSessionEnd(reason);
  }

  // Started under the lock, and not at all once the end is announced: a command started then
  // would outlive buttonguard unguarded.
  std::uint32_t startStatus = 0;
  {
    const LockedScheme scheme;
    if (EndIfAnnounced(scheme)) return EndedBeforeTheStart(scheme.report);
    // Idle sleep would end the job as surely as the power button; a request that cannot be
    // made is said, and the buttons are guarded all the same.
    bool displayOnly = false;
    const bool awake = (request.holds & (kHoldsIdle | kHoldsDisplay)) != 0;
    if (const std::uint32_t status = awake ? HoldAwake(reason, request.display, displayOnly) : 0) {
      WriteStatusLine(scheme.report, displayOnly ? "display awake failed" : "awake failed", status);
    }
    if (ownCommand) {
      startStatus = StartCommand(request.wholeTree);
    } else {
      StartLifetime(request.lifetime);
    }
    if (startStatus != 0) WriteStatusLine(scheme.report, "not started", startStatus);
  }
  std::int32_t commandStatus = 0;
  std::uint32_t waitStatus = 0;
  if (startStatus == 0) {
    // Once a second, the active scheme: one a person or a policy switched to is blocked too.
    while ((waitStatus = WaitForCommand(commandStatus, kFollowEvery)) == kCommandStillRunning) {
      LockScheme();
      const bool known = ActiveSchemeIsKnown() && !guard.blockAgain;
      UnlockScheme();
      if (known) continue;
      const LockedScheme scheme;
      // Without the shared lock, this second's look is skipped; the next one tries again.
      if (guard.ending || scheme.runsLockStatus != 0) continue;
      if (!guard.blockAgain) {
        FollowActiveScheme(scheme.report);
      } else {
        guard.blockAgain = false;
        guard.blocked = BlockActiveSchemeAgain(scheme.report) == 0;
        guard.partlyUnguarded = guard.partlyUnguarded || !guard.blocked;
      }
    }
  }

  std::uint32_t restoreStatus = 0;
  bool ranUnguarded = false;
  {
    const LockedScheme scheme;
    if (waitStatus != 0) WriteStatusLine(scheme.report, "wait failed", waitStatus);
    // The end came while the command ran and the values went back then, yet buttonguard lived
    // on (the platform need not end it, nor the Restart Manager): the command ran on with the
    // buttons in play, which its own status cannot tell.
    ranUnguarded = (guard.ending || guard.partlyUnguarded || guard.blockAgain) && startStatus == 0;
    if (ranUnguarded) {
      WriteStatusLine(scheme.report, "ran unguarded", kGuardCancelled);
      WriteSchemeStatusLine(EventKind::Warning, "ran unguarded", nullptr, kGuardCancelled);
    }
    PutSchemeBack(scheme);
    restoreStatus = guard.restoreStatus;
  }
  ReleaseSessionEnd();
  ReleaseAwake();
  // Buttons left blocked matter more than anything the command did.
  if (restoreStatus != 0) return SchemeFailure(restoreStatus);
  if (startStatus != 0) return NotRun(startStatus);
  if (waitStatus != 0) return SchemeFailure(waitStatus);
  if (ranUnguarded) return SchemeFailure(kGuardCancelled);
  return {commandStatus, CommandOutcome::CommandEnded};
}
