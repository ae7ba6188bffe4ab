#include "dead_runs.h"

#include <string_view>

#include "followed_schemes.h"
#include "run_records.h"
#include "shared_schemes.h"

void WriteRunsLockFailure(ReportTarget report, std::uint32_t status) {
  if (status == kNotElevatedStatus || status == kRunsLockTimeoutStatus) {
    WriteStatusLine(report, status == kNotElevatedStatus ? "not elevated" : "lock failed", status);
    return;
  }
  // Whatever holds the lock's name is not the lock (someone else made it first, may hold or
  // change it, or it is another kind of object, or a link elsewhere): every run and recovery,
  // the boot service's too, refuses it, by name, until it is gone.
  WriteNamedStatusLine(report, "lock refused", RunsLockName(), status);
  WriteNamedStatusLine(EventKind::Failure, "lock refused", RunsLockName(), status);
}

std::uint32_t UnrecoveredSchemes::StatusOf(const SchemeIdentifier& scheme) const {
  if (everyScheme != 0) return everyScheme;
  for (const Scheme& unrecovered : schemes) {
    if (unrecovered.scheme == scheme) return unrecovered.status;
  }
  return 0;
}

namespace {

// What recovery learns of a record before it acts on any: whether its run lives, and which of
// its values were put back.
struct RecordState {
  bool alive;
  unsigned putBack;
};

}  // namespace

std::uint32_t RecoverDeadRuns(ReportTarget report, UnrecoveredSchemes* unrecovered, bool listLive) {
  HeapList<StoredRecord> records;
  HeapList<RecordState> states;
  std::uint32_t loadStatus = LoadSortedRecords(records);
  for (std::size_t i = 0; loadStatus == 0 && i < records.size(); ++i) {
    const bool alive = records[i].wellFormed && IsRunAlive(records[i].record);
    if (!states.Add({alive, 0})) loadStatus = kNotEnoughMemory;
  }
  if (loadStatus != 0) {
    WriteStatusLine(report, "records failed", loadStatus);
    WriteSchemeStatusLine(EventKind::Failure, "records failed", nullptr, loadStatus);
    if (unrecovered != nullptr) unrecovered->everyScheme = loadStatus;
    return loadStatus;
  }
  std::uint32_t firstFailure = 0;
  const std::size_t count = records.size();
  for (std::size_t i = 0; i < count; ++i) {
    const StoredRecord& stored = records[i];
    const SchemeIdentifier& scheme = stored.record.scheme;
    std::uint32_t status = 0;
    // Its values that live runs hold, one of those runs, and its values another record's
    // put-back gave back already.
    const unsigned fields = stored.wellFormed ? FieldsOf(stored.record.holds) : 0;
    const StoredRecord* holder = nullptr;
    unsigned held = 0;
    unsigned backAlready = 0;
    for (std::size_t j = 0; j < count; ++j) {
      if (!records[j].wellFormed || !(records[j].record.scheme == scheme)) continue;
      const unsigned shared = FieldsOf(records[j].record.holds) & fields;
      if (states[j].alive && shared != 0) {
        held |= shared;
        if (holder == nullptr) holder = &records[j];
      }
      backAlready |= states[j].putBack;
    }
    const unsigned back = fields & ~held & ~backAlready;
    if (!stored.wellFormed) {
      status = kMalformedRecordStatus;
      WriteNamedStatusLine(report, "bad record", stored.name.text, status);
      WriteNamedStatusLine(EventKind::Failure, "bad record", stored.name.text, status);
    } else if (states[i].alive) {
      if (listLive) {
        WriteSchemeProcessLine(report, "still running", &scheme, stored.record.processId,
                               stored.name.text);
      }
    } else if (holder != nullptr && back == 0) {
      // Its zeros are the live runs' now, which put the values back when they end.
      if (listLive) {
        WriteSchemeProcessLine(report, "left to run", &scheme, holder->record.processId,
                               stored.name.text);
      }
    } else if (bool listed = true; IsSchemeListed(scheme, listed) == 0 && !listed) {
      // Deleted since, by a person or a tool: nothing is left to put back, and the record
      // would fail every later recovery. A list that cannot be read proves nothing.
      static_cast<void>(RemoveRunRecord(stored.record));
      constexpr std::uint32_t kNotFound = 1168;  // ERROR_NOT_FOUND
      WriteNamedStatusLine(report, "scheme gone", stored.name.text, kNotFound);
      WriteNamedStatusLine(EventKind::Warning, "scheme gone", stored.name.text, kNotFound);
    } else if (back == 0) {
      // Runs that shared the values saved the same ones, and they are back.
      static_cast<void>(RemoveRunRecord(stored.record));
    } else {
      status =
          PutBackValueByValue(scheme, stored.record.saved, report, true, stored.name.text, back);
      states[i].putBack = status == 0 ? back : 0;
      // A put-back that failed keeps its record, for the next recovery. Values a live run
      // holds still are in that run's own record, saved as this one saved them, and it puts
      // them back when it ends.
      if (status == 0) static_cast<void>(RemoveRunRecord(stored.record));
      if (status != 0 && unrecovered != nullptr && !unrecovered->schemes.Add({scheme, status})) {
        unrecovered->everyScheme = status;
      }
    }
    if (firstFailure == 0) firstFailure = status;
  }
  return firstFailure;
}

std::uint32_t RecoverDeadRunsUnderLock(ReportTarget report) {
  const std::uint32_t lockStatus = LockRuns();
  if (lockStatus != 0) WriteRunsLockFailure(report, lockStatus);
  // Whatever holds the lock's name instead of the lock cannot be kept out (any account may make
  // an object of that name first), but it can only do so while no buttonguard process holds
  // the lock open, and every run holds it open for as long as it lives: every run that left
  // a record is then dead, and what it left blocked goes back all the same, the records
  // checked as ever. Where the lock is the records' own place (POSIX), a refusal is theirs.
  const bool refusedByName = lockStatus != 0 && lockStatus != kNotElevatedStatus &&
                             lockStatus != kRunsLockTimeoutStatus && LockIsApartFromRecords();
  if (lockStatus != 0 && !refusedByName) return lockStatus;
  // Written once the lock is let go: a report nobody reads must not hold up every other run.
  HeldReportLines held;
  const std::uint32_t status =
      RecoverDeadRuns({report.stream, report.held != nullptr ? report.held : &held});
  if (lockStatus == 0) UnlockRuns();
  WriteHeldReportLines(report.stream, held);
  return lockStatus != 0 ? lockStatus : status;
}

std::size_t RunReason(const RunRecord& record, char* reason) {
  const std::size_t why = DecodeDescription(record.why, reason);
  return why > 0 ? why : DecodeDescription(record.command, reason);
}

std::uint32_t ListRuns(ReportTarget report) {
  HeapList<StoredRecord> records;
  const std::uint32_t status = LoadSortedRecords(records);
  for (const StoredRecord& stored : records) {
    char text[kDescriptionSize];
    const std::string_view reason(text, stored.wellFormed ? RunReason(stored.record, text) : 0);
    if (!stored.wellFormed) {
      // By the name recover reports it by and an administrator removes it by.
      WriteNamedStatusLine(report, "bad record", stored.name.text, kMalformedRecordStatus);
    } else if (IsRunAlive(stored.record)) {
      WriteSchemeProcessLine(report, "live run", &stored.record.scheme, stored.record.processId,
                             stored.name.text, reason);
    } else {
      WriteSchemeValuesLine(report, "dead run", &stored.record.scheme, stored.record.saved, false,
                            stored.name.text, reason);
    }
  }
  return status;
}
