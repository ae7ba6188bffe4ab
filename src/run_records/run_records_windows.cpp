#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "run_records.h"

// Records are values of HKLM\SOFTWARE\buttonguard (the 64-bit view from both builds, so that
// a recovery by either finds the records of both), named as FormatRecordName gives, holding
// FormatRecordText as REG_SZ. The registry, not a folder: RegFlushKey makes a value durable
// in one call, and there is no file, link or short name to plant. The key is created admitting
// Administrators and SYSTEM alone; an existing key whose owner is anyone else, or that lets
// anyone else change it, is refused and never read.

namespace {

constexpr wchar_t kRecordKey[] = L"SOFTWARE\\buttonguard";

// What lets a holder change the key or what is in it.
constexpr ACCESS_MASK kChangingKeyAccess = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK |
                                           DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                           GENERIC_ALL;

// Administrators or SYSTEM.
bool IsTrusted(PSID sid) {
  return sid != nullptr && (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) != FALSE ||
                            IsWellKnownSid(sid, WinLocalSystemSid) != FALSE);
}

// Only the trusted own the object and have any of `changing` on it. Entries that only pass
// on to what is inside do not count; any entry of a kind this check does not read refuses it.
std::uint32_t CheckSecurity(PSECURITY_DESCRIPTOR descriptor, ACCESS_MASK changing) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  BOOL present = FALSE;
  PACL list = nullptr;
  if (GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) == FALSE || !IsTrusted(owner) ||
      GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted) == FALSE ||
      present == FALSE || list == nullptr) {
    return kRecordsRefusedStatus;  // no list at all admits everyone
  }
  for (DWORD i = 0; i < list->AceCount; ++i) {
    void* entry = nullptr;
    if (GetAce(list, i, &entry) == FALSE) return kRecordsRefusedStatus;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0 || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      continue;
    }
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return kRecordsRefusedStatus;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & changing) != 0 && !IsTrusted(static_cast<PSID>(&allowed->SidStart))) {
      return kRecordsRefusedStatus;
    }
  }
  return 0;
}

std::uint32_t CheckKeySecurity(HKEY key) {
  alignas(SECURITY_DESCRIPTOR) BYTE buffer[1024];
  DWORD size = sizeof buffer;
  const auto descriptor = static_cast<PSECURITY_DESCRIPTOR>(buffer);
  if (const LSTATUS status = RegGetKeySecurity(
          key, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, descriptor, &size)) {
    return status == ERROR_INSUFFICIENT_BUFFER ? kRecordsRefusedStatus
                                               : static_cast<std::uint32_t>(status);
  }
  return CheckSecurity(descriptor, kChangingKeyAccess);
}

// Opens the record key, creating it when `create` is set; checks who may change it. Null
// with status 0: there is none and none was to be made.
HKEY OpenRecordKey(bool create, REGSAM access, std::uint32_t& status) {
  HKEY key = nullptr;
  access |= READ_CONTROL | KEY_WOW64_64KEY;
  LSTATUS opened = ERROR_SUCCESS;
  if (create) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    // Owned by Administrators whoever creates it (an administrator's own account would not
    // pass the check), and protected from what HKLM\SOFTWARE passes on: Administrators and
    // SYSTEM alone.
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"O:BAD:P(A;;KA;;;BA)(A;;KA;;;SY)", SDDL_REVISION_1, &attributes.lpSecurityDescriptor,
            nullptr) == FALSE) {
      status = GetLastError();
      return nullptr;
    }
    opened = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRecordKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             access, &attributes, &key, nullptr);
    LocalFree(attributes.lpSecurityDescriptor);
  } else {
    opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRecordKey, 0, access, &key);
    if (opened == ERROR_FILE_NOT_FOUND) {
      status = 0;
      return nullptr;
    }
  }
  status = static_cast<std::uint32_t>(opened);
  if (status == 0) status = CheckKeySecurity(key);
  if (status != 0 && key != nullptr) {
    RegCloseKey(key);
    key = nullptr;
  }
  return key;
}

// The record's name as the registry takes it.
void WidenName(const RecordName& name, wchar_t (&wide)[kRecordNameSize]) {
  for (std::size_t i = 0; i < kRecordNameSize; ++i) {
    wide[i] = static_cast<unsigned char>(name.text[i]);
  }
}

std::uint64_t StartTime(HANDLE process) {
  FILETIME created{};
  FILETIME ended{};
  FILETIME kernel{};
  FILETIME user{};
  if (GetProcessTimes(process, &created, &ended, &kernel, &user) == FALSE) return 0;
  return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

}  // namespace

RunRecord OwnRunRecord(const SchemeIdentifier& scheme, const ButtonPolicy& saved) {
  RunRecord record;
  record.scheme = scheme;
  record.saved = saved;
  record.processId = GetCurrentProcessId();
  record.processStart = StartTime(GetCurrentProcess());
  DescribeOwnRecord(record);
  return record;
}

std::uint32_t AdmitRecoveryToThisProcess() {
  // Added to whatever list the creator's token gave the process, never in its place.
  PACL current = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::uint32_t status =
      GetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, &current, nullptr, &descriptor);
  if (status != 0) return status;
  // No list at all admits everyone already; a list made from nothing would shut them out.
  if (current == nullptr) {
    LocalFree(descriptor);
    return 0;
  }
  alignas(SID) BYTE sids[2][SECURITY_MAX_SID_SIZE];
  EXPLICIT_ACCESS_W grants[2] = {};
  const WELL_KNOWN_SID_TYPE trusted[2] = {WinBuiltinAdministratorsSid, WinLocalSystemSid};
  for (int i = 0; i < 2 && status == 0; ++i) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    if (CreateWellKnownSid(trusted[i], nullptr, sids[i], &size) == FALSE) status = GetLastError();
    grants[i].grfAccessPermissions = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;
    grants[i].grfAccessMode = GRANT_ACCESS;
    grants[i].grfInheritance = NO_INHERITANCE;
    grants[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    grants[i].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    grants[i].Trustee.ptstrName = reinterpret_cast<LPWSTR>(sids[i]);
  }
  PACL admitted = nullptr;
  if (status == 0) status = SetEntriesInAclW(2, grants, current, &admitted);
  if (status == 0) {
    status = SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, admitted, nullptr);
  }
  LocalFree(admitted);
  LocalFree(descriptor);
  return status;
}

bool IsRunAlive(const RunRecord& record) {
  // A run grants Administrators and SYSTEM query and synchronize on its own process before it
  // writes its record, whatever the token that started it (AdmitRecoveryToThisProcess), and
  // the mandatory integrity policy leaves both rights to a lower level. Any refusal is
  // therefore another process (the System process, a CSRSS, another account's) that took the
  // id.
  const HANDLE process =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, record.processId);
  if (process == nullptr) return IsThatRun(record, GetLastError(), 0, false);
  // A process that has ended lives on as long as someone holds a handle to it.
  const bool alive =
      IsThatRun(record, 0, StartTime(process), WaitForSingleObject(process, 0) == WAIT_TIMEOUT);
  CloseHandle(process);
  return alive;
}

std::uint32_t WriteRunRecord(const RunRecord& record) {
  std::uint32_t status = 0;
  // RegFlushKey needs the right to query values too.
  const HKEY key = OpenRecordKey(true, KEY_SET_VALUE | KEY_QUERY_VALUE, status);
  if (key == nullptr) return status;
  wchar_t name[kRecordNameSize];
  WidenName(FormatRecordName(record), name);
  const RecordText text = FormatRecordText(record);
  wchar_t wide[kRecordTextSize + 1] = {};
  for (std::size_t i = 0; i < text.size; ++i) wide[i] = static_cast<unsigned char>(text.text[i]);
  status = static_cast<std::uint32_t>(
      RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide),
                     static_cast<DWORD>((text.size + 1) * sizeof(wchar_t))));
  // On the disk before any zero is written.
  if (status == 0) status = static_cast<std::uint32_t>(RegFlushKey(key));
  RegCloseKey(key);
  return status;
}

std::uint32_t RemoveRunRecord(const RunRecord& record) {
  std::uint32_t status = 0;
  const HKEY key = OpenRecordKey(false, KEY_SET_VALUE, status);
  if (key == nullptr) return status;
  wchar_t name[kRecordNameSize];
  WidenName(FormatRecordName(record), name);
  const LSTATUS removed = RegDeleteValueW(key, name);
  RegCloseKey(key);
  return removed == ERROR_FILE_NOT_FOUND ? 0 : static_cast<std::uint32_t>(removed);
}

std::uint32_t LoadRunRecords(HeapList<StoredRecord>& records) {
  std::uint32_t status = 0;
  const HKEY key = OpenRecordKey(false, KEY_QUERY_VALUE, status);
  if (key == nullptr) return status;
  for (DWORD index = 0;; ++index) {
    wchar_t name[kRecordNameSize] = {};
    DWORD nameLength = kRecordNameSize;
    wchar_t text[kRecordTextSize + 1] = {};
    DWORD type = 0;
    DWORD bytes = sizeof text - sizeof(wchar_t);  // room for a terminator of our own
    const LSTATUS found = RegEnumValueW(key, index, name, &nameLength, nullptr, &type,
                                        reinterpret_cast<BYTE*>(text), &bytes);
    if (found == ERROR_NO_MORE_ITEMS) break;
    if (found != ERROR_SUCCESS && found != ERROR_MORE_DATA) {
      status = static_cast<std::uint32_t>(found);
      break;
    }
    if (!records.Add(StoredRecord{})) {
      status = kNotEnoughMemory;
      break;
    }
    StoredRecord& stored = records[records.size() - 1];
    bool ascii = true;
    for (std::size_t i = 0; i < kRecordNameSize - 1 && name[i] != L'\0'; ++i) {
      ascii = ascii && name[i] < 128;
      stored.name.text[i] = name[i] < 128 ? static_cast<char>(name[i]) : '?';
    }
    // Too long a name or text, another type, or anything beyond ASCII: no record of ours.
    if (found == ERROR_MORE_DATA || type != REG_SZ || !ascii) continue;
    char narrow[kRecordTextSize];
    std::size_t size = 0;
    for (std::size_t i = 0; i < bytes / sizeof(wchar_t) && text[i] != L'\0'; ++i) {
      if (text[i] >= 128 || size == sizeof narrow) {
        ascii = false;
        break;
      }
      narrow[size++] = static_cast<char>(text[i]);
    }
    stored.wellFormed = ascii && ParseRecordText(std::string_view(narrow, size), stored.record) &&
                        std::string_view(stored.name.text) == FormatRecordName(stored.record).text;
  }
  RegCloseKey(key);
  return status;
}

namespace {

// The lock is a mutex in the global namespace: one name for every session, service and
// environment, which nothing a caller sets can change. A kernel object keeps the owner and
// access list it was made with, wherever (a file system need not), and its holder's death
// releases it: the next waiter is told it was abandoned and takes it. It lives while any
// process holds a handle to it, so whichever process comes first makes it, and every later
// one checks what it found.
constexpr wchar_t kRunsLock[] = L"Global\\buttonguard.runs";
HANDLE runsLock = nullptr;

// What holding the lock takes.
constexpr ACCESS_MASK kHoldingAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;

// Owned by Administrators or SYSTEM, and an access list that admits exactly the two of them,
// each with what holding the lock takes: an elevated administrator and the boot service then
// both use it, and anything else (a lock someone else made, even one only one of the two may
// hold) both refuse, by name.
std::uint32_t CheckLockSecurity(HANDLE lock) {
  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::uint32_t status = GetSecurityInfo(lock, SE_KERNEL_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &list, nullptr, &descriptor);
  if (status != 0) return status;
  bool administrators = false;
  bool system = false;
  if (!IsTrusted(owner) || list == nullptr) status = kRecordsRefusedStatus;
  for (DWORD i = 0; status == 0 && i < list->AceCount; ++i) {
    void* entry = nullptr;
    if (GetAce(list, i, &entry) == FALSE ||
        static_cast<const ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      status = kRecordsRefusedStatus;
      break;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    const auto sid = static_cast<PSID>(&allowed->SidStart);
    const bool holds =
        (allowed->Mask & GENERIC_ALL) != 0 || (allowed->Mask & kHoldingAccess) == kHoldingAccess;
    if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) != FALSE) {
      administrators = administrators || holds;
    } else if (IsWellKnownSid(sid, WinLocalSystemSid) != FALSE) {
      system = system || holds;
    } else {
      status = kRecordsRefusedStatus;
    }
  }
  LocalFree(descriptor);
  if (status == 0 && (!administrators || !system)) status = kRecordsRefusedStatus;
  return status;
}

// The lock's mutex as the object manager names it: "Global\" is \BaseNamedObjects.
constexpr wchar_t kRunsLockObjectName[] = L"\\BaseNamedObjects\\buttonguard.runs";

// Whether `lock` is the object of the lock's name, and not one a symbolic link of that name
// led to: a link made while no run held the lock could send some runs to a decoy and others
// to the real one, two holders at once. The object manager gives an opened object's own
// name (NtQueryObject, ObjectNameInformation), as GetFinalPathNameByHandleW does for a file.
std::uint32_t CheckLockName(HANDLE lock) {
  using QueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  constexpr int kObjectNameInformation = 1;
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const FARPROC address = ntdll != nullptr ? GetProcAddress(ntdll, "NtQueryObject") : nullptr;
  if (address == nullptr) return ERROR_PROC_NOT_FOUND;
  const auto query = reinterpret_cast<QueryObject>(reinterpret_cast<void (*)()>(address));
  struct ObjectName {
    USHORT length;  // in bytes
    USHORT room;
    const wchar_t* text;
  };
  alignas(ObjectName) BYTE buffer[sizeof(ObjectName) + 512];
  ULONG size = 0;
  if (query(lock, kObjectNameInformation, buffer, sizeof buffer, &size) < 0) {
    return kRecordsRefusedStatus;
  }
  const auto* name = reinterpret_cast<const ObjectName*>(buffer);
  const int units = name->length / static_cast<int>(sizeof(wchar_t));
  return name->text != nullptr &&
                 CompareStringOrdinal(name->text, units, kRunsLockObjectName, -1, TRUE) ==
                     CSTR_EQUAL
             ? 0
             : kRecordsRefusedStatus;
}

// Administrators (elevated) or SYSTEM: what the lock admits and every run's records need.
bool IsElevated() {
  alignas(SID) BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof administrators;
  BOOL member = FALSE;
  return CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size) != FALSE &&
         CheckTokenMembership(nullptr, administrators, &member) != FALSE && member != FALSE;
}

// Whatever holds the lock's name must be the lock: a mutex of the name itself, owned and
// admitted as CheckLockSecurity asks. Anything else there (another type of object, a link
// elsewhere, a mutex someone else made) is a refusal, by name.
std::uint32_t CheckLockObject(HANDLE lock) {
  if (const std::uint32_t status = CheckLockSecurity(lock)) return status;
  return CheckLockName(lock);
}

std::uint32_t OpenRunsLock() {
  // Not elevated, the lock would be refused too, for a reason that is not the lock's.
  if (!IsElevated()) return kNotElevatedStatus;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  // Owned by Administrators whoever makes it, whatever the default owner of the maker's
  // objects, and admitting Administrators and SYSTEM alone.
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"O:BAD:P(A;;GA;;;BA)(A;;GA;;;SY)", SDDL_REVISION_1, &attributes.lpSecurityDescriptor,
          nullptr) == FALSE) {
    return GetLastError();
  }
  runsLock = CreateMutexExW(&attributes, kRunsLock, 0, kHoldingAccess | READ_CONTROL);
  std::uint32_t status = runsLock != nullptr ? CheckLockObject(runsLock) : GetLastError();
  LocalFree(attributes.lpSecurityDescriptor);
  if (status != 0 && runsLock != nullptr) {
    CloseHandle(runsLock);
    runsLock = nullptr;
  }
  return status;
}

// Each holder counts its turn in a value beside the records (a subkey of the record key,
// which old versions, reading the key's values alone, never see), so that a waiter can tell a
// lock that changes hands from one that a single holder keeps. Where the record key is
// refused, the records say so themselves; the wait is then a plain one.
constexpr wchar_t kTurnsKey[] = L"lock";
constexpr wchar_t kTurnsValue[] = L"turns";
HKEY turnsKey = nullptr;

std::uint32_t OpenTurns() {
  std::uint32_t status = 0;
  const HKEY records = OpenRecordKey(true, KEY_CREATE_SUB_KEY, status);
  if (records == nullptr) return status;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"O:BAD:P(A;;KA;;;BA)(A;;KA;;;SY)", SDDL_REVISION_1, &attributes.lpSecurityDescriptor,
          nullptr) == FALSE) {
    status = GetLastError();
  } else {
    status = static_cast<std::uint32_t>(
        RegCreateKeyExW(records, kTurnsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_QUERY_VALUE | KEY_SET_VALUE | READ_CONTROL | KEY_WOW64_64KEY,
                        &attributes, &turnsKey, nullptr));
    LocalFree(attributes.lpSecurityDescriptor);
  }
  RegCloseKey(records);
  if (status == 0) status = CheckKeySecurity(turnsKey);
  if (status != 0 && turnsKey != nullptr) {
    RegCloseKey(turnsKey);
    turnsKey = nullptr;
  }
  return status;
}

DWORD Turns() {
  if (turnsKey == nullptr) return 0;
  DWORD turns = 0;
  DWORD size = sizeof turns;
  DWORD type = 0;
  const LSTATUS read = RegQueryValueExW(turnsKey, kTurnsValue, nullptr, &type,
                                        reinterpret_cast<BYTE*>(&turns), &size);
  return read == ERROR_SUCCESS && type == REG_DWORD ? turns : 0;
}

void TakeTurn() {
  if (turnsKey == nullptr) return;
  const DWORD next = Turns() + 1;
  static_cast<void>(RegSetValueExW(turnsKey, kTurnsValue, 0, REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&next), sizeof next));
}

}  // namespace

const char* RunsLockName() { return "Global\\buttonguard.runs"; }

bool LockIsApartFromRecords() { return true; }

std::uint32_t CheckRunsLock() {
  if (!IsElevated()) return kNotElevatedStatus;
  const HANDLE lock = OpenMutexW(kHoldingAccess | READ_CONTROL, FALSE, kRunsLock);
  if (lock == nullptr) return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : GetLastError();
  const std::uint32_t status = CheckLockObject(lock);
  CloseHandle(lock);
  return status;
}

// A mutex does not serve its waiters first come, first served ("Mutex Objects"), so a wait
// behind many runs may outlast any fixed time while the lock changes hands all along: the
// wait goes on while the holders' turns go on, and gives up only when one holder keeps the
// lock for the whole of kLongestRunsLockWait; a hurried wait, after kHurriedRunsLockWait.
std::uint32_t LockRuns(bool hurried) {
  if (runsLock == nullptr) {
    if (const std::uint32_t status = OpenRunsLock()) return status;
  }
  if (turnsKey == nullptr) static_cast<void>(OpenTurns());
  constexpr DWORD kLookEvery = 100;  // milliseconds
  ULONGLONG start = GetTickCount64();
  DWORD turns = Turns();
  for (;;) {
    switch (WaitForSingleObject(runsLock, kLookEvery)) {
      case WAIT_OBJECT_0:
      case WAIT_ABANDONED:  // its holder died mid-step; the records say what it left
        TakeTurn();
        return 0;
      case WAIT_TIMEOUT:
        break;
      case WAIT_FAILED: {
        const DWORD status = GetLastError();
        return status != 0 ? status : ERROR_GEN_FAILURE;
      }
      default:
        return ERROR_GEN_FAILURE;
    }
    const ULONGLONG now = GetTickCount64();
    if (hurried) {
      if (now - start >= kHurriedRunsLockWait) return kRunsLockTimeoutStatus;
      continue;
    }
    if (const DWORD seen = Turns(); seen != turns) {
      turns = seen;
      start = now;
    }
    if (now - start >= kLongestRunsLockWait) return kRunsLockTimeoutStatus;
  }
}

void UnlockRuns() { static_cast<void>(ReleaseMutex(runsLock)); }
