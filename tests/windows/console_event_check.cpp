// Delivers the console events that no console under test can send (close, logoff, shutdown
// reach a process only from a real console window or session), straight to run's handler,
// and stands in for the commands and the other processes the Wine tests need.
//
// Every wait here is for a condition, never for a time: a wait that runs past kLongestWait
// gives up, says on standard error which condition it was waiting for, and fails the mode.
//
// `console_event_check run COMMAND...` is buttonguard's run, with a second thread that
// delivers `BUTTONGUARD_CHECK_EVENT` (a CTRL_*_EVENT number) and then ends the process as the
// platform would. By default the event comes while the command runs, after a Ctrl+C that must
// change nothing. With BUTTONGUARD_CHECK_MOMENT=block it comes while run is still blocking:
// the store's `pause 1` line holds run's first power call, the event is announced, then the
// call goes on; run must then never start its command. With BUTTONGUARD_CHECK_MOMENT=hold,
// run holds with no command (--for, --pid): once the scheme is blocked, a Ctrl+C ends the hold,
// and the process exits with run's status; with hold-early the Ctrl+C comes while the store's
// `pause 1` line holds run's first power call, before the hold has begun, and ends it all the
// same.
//
// Commands for run: `console_event_check wait` waits until the scheme is no longer blocked
// and then until buttonguard (its parent) has ended, as a command that outlives buttonguard
// would; `console_event_check end-session` ends the session as logoff does (Wine's `wineboot
// --end-session`), then waits the same way; `console_event_check switch SCHEME` makes SCHEME
// active and waits until run has blocked it. `console_event_check close-app` sends run's
// window the Restart Manager's request to close (ENDSESSION_CLOSEAPP) and waits until the
// scheme is back; `console_event_check cancelled-end` sends it an end someone else refused,
// and checks that the scheme stays blocked; `held-end` ends the session as `end-session`
// does, and checks that run refused it (wineboot exits 1) and then blocked the scheme again.
// `console_event_check end-and-kill` plays Windows' end of a console program: it asks run's
// window (WM_QUERYENDSESSION), and after a refusal ends buttonguard at once, after a yes sends
// WM_ENDSESSION first; then it checks that the scheme is back and no record is left.
// `console_event_check hand-lock MS` starts a process of its own that takes the lock all
// buttonguard processes share and keeps it for MS milliseconds, counting a holder's turn a
// tenth of a second apart as holders that take it in turn would, and exits once it holds it:
// run's put-back then waits while the lock changes hands; STORE.lock-release ends the turns.
// With BUTTONGUARD_CHECK_MOMENT=turns, `run` starts such a holder (ten minutes) before the
// event, whose put-back must then give up in the seconds the platform gives it, and releases
// it after.
// `console_event_check admitted` checks that buttonguard (its parent) admits Administrators
// and SYSTEM to query and wait for it, whatever the token that started it.
// `console_event_check hand-off parent|buttonguard|first` starts a child that looks at the
// scheme and writes to STORE.seen whether it is still blocked, and exits 3: at once, its child
// looking once it has ended (`buttonguard`: and buttonguard too), as a setup program that
// hands its work on does; or (`first`) once the child has looked and ended.
// `console_event_check look-after-parent MARK`, started by a batch file, makes MARK, then
// looks once the batch file's cmd has ended.
// `console_event_check make-window` makes a top-level window and exits: Wine's desktop is
// there, and windows can be made, before the first test needs one.
// `console_event_check reused-process-id`, run on its own, writes a record naming its own
// process, alive, with another start time, as a dead run's id used again would look, and
// recovers in-process, writing recover's report.
// `console_event_check open-record-key SDDL`, run on its own, gives run's record key that
// owner and access list, one that lets someone other than administrators change it.
// `console_event_check hold-lock`, run on its own, takes the lock all buttonguard processes
// share, writes its process id to STORE.held, and holds the lock until it is ended.
// `console_event_check keep-lock` opens the lock's mutex without taking it, writes its process
// id to STORE.held, and keeps it open until it is ended: the mutex outlives a holder that dies.
// `console_event_check squat-lock SDDL` makes the lock's mutex first, with that security
// descriptor, writes its process id to STORE.held, and keeps the mutex until it is ended.
// `console_event_check squat-event` makes an event of the lock's name first, and
// `console_event_check link-lock` a mutex of another name, owned and admitted as the lock's,
// and an object-manager symbolic link of the lock's name that leads to it; each writes its
// process id to STORE.held and keeps what it made until it is ended.
// `console_event_check pipe NAME`, run on its own, serves the pipe \\.\pipe\NAME, writes its
// process id to STORE.held, and ends once a client has connected.
// `console_event_check args ...` prints its arguments as the C runtime split them, each in [].
// `console_event_check await MARK` waits until MARK exists; `console_event_check release
// MARK AWAIT` makes MARK, waits until AWAIT exists, then writes to STORE.seen whether the
// scheme is still blocked: two runs side by side, the first ending while the second runs.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "command_process.h"
#include "console_events_windows.h"
#include "run_command.h"
#include "run_records.h"

// Defined with the other modes' helpers, below.
HANDLE Start(std::wstring commandLine, bool inheritHandles);
std::wstring Itself(const std::wstring& mode);

namespace {

// Far longer than anything takes on a busy machine: it only bounds a hang.
constexpr ULONGLONG kLongestWait = 120000;  // milliseconds
constexpr UINT kEndedByTheEvent = 0xC000013A;  // what the default handler ends a process with
constexpr int kGaveUp = 2;
constexpr int kCtrlCChangedSomething = 3;
constexpr int kStartedAfterTheEnd = 6;
constexpr UINT kEndedAfterTheQuery = 42;

// Polls `condition` until it holds; past kLongestWait, says what it waited for and gives up.
template <typename Condition>
bool WaitFor(const char* what, Condition condition) {
  const ULONGLONG deadline = GetTickCount64() + kLongestWait;
  while (!condition()) {
    if (GetTickCount64() > deadline) {
      std::fprintf(stderr, "console_event_check: gave up waiting for %s\n", what);
      std::fflush(stderr);
      return false;
    }
    Sleep(10);
  }
  return true;
}

// Waits for `process` to end; past kLongestWait, says so and gives up.
bool WaitForEnd(HANDLE process, const char* what) {
  if (process == nullptr) return false;
  if (WaitForSingleObject(process, static_cast<DWORD>(kLongestWait)) == WAIT_OBJECT_0) return true;
  std::fprintf(stderr, "console_event_check: gave up waiting for %s to end\n", what);
  std::fflush(stderr);
  return false;
}

std::wstring Variable(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD length = GetEnvironmentVariableW(name, buffer, 4096);
  return length > 0 && length < 4096 ? std::wstring(buffer, length) : std::wstring();
}

std::wstring StorePath() { return Variable(L"BUTTONGUARD_STORE"); }

HANDLE OpenShared(const std::wstring& path, DWORD access, DWORD disposition) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void MakeFile(const std::wstring& path) {
  CloseHandle(OpenShared(path, GENERIC_WRITE, CREATE_ALWAYS));
}

// The store's own lock, as every store call takes it; released by closing it.
HANDLE LockStore() {
  const HANDLE lock = OpenShared(StorePath() + L".lock", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  OVERLAPPED whole = {};
  if (lock == INVALID_HANDLE_VALUE || !LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
    ExitProcess(5);
  }
  return lock;
}

// Under the store's lock: the store replaces its file by renaming over it, which a read at
// that moment would make fail.
std::string ReadStore() {
  const HANDLE file = OpenShared(StorePath(), GENERIC_READ, OPEN_EXISTING);
  std::string text;
  if (file == INVALID_HANDLE_VALUE) return text;
  char buffer[1024];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(file);
  return text;
}

// Whether `scheme` (the first one when empty) holds zeros.
bool SchemeBlocked(const std::string& scheme = "") {
  const HANDLE lock = LockStore();
  const std::string text = ReadStore();
  CloseHandle(lock);
  const std::size_t start = scheme.empty() ? 0 : text.find("scheme " + scheme + "\n");
  return start != std::string::npos &&
         text.find("power-button 0 0\nlid-close 0 0\nsleep-button 0 0\n", start) !=
             std::string::npos;
}

// Makes `scheme` the active one, under the store's lock, as a person editing the file would.
void SwitchTo(const std::string& scheme) {
  const HANDLE lock = LockStore();
  std::string text = ReadStore();
  if (const std::size_t active = text.find("active "); active != std::string::npos) {
    text.erase(active, text.find('\n', active) + 1 - active);
  }
  text += "active " + scheme + "\n";
  const HANDLE file = CreateFileW(StorePath().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  if (file == INVALID_HANDLE_VALUE ||
      !WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    ExitProcess(8);
  }
  CloseHandle(file);
  CloseHandle(lock);
}

// Beside the store: the command is running. An event that ends buttonguard while the command
// is still starting is not what this check is about.
std::wstring StartedMark() { return StorePath() + L".command-started"; }

bool WaitUntilBlocked(bool blocked) {
  return WaitFor(blocked ? "the scheme to be blocked" : "the scheme to be put back",
                 [blocked] { return SchemeBlocked() == blocked; });
}

// The process that started this one, opened to be waited for (or with `access`); null when
// it is gone already.
HANDLE OpenParent(bool inheritable = false, DWORD access = SYNCHRONIZE) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  return parent == 0 ? nullptr : OpenProcess(access, inheritable ? TRUE : FALSE, parent);
}

HANDLE OpenParentFor(DWORD access) { return OpenParent(false, access); }

// The messages of a session's end, sent straight to run's window as the platform sends them.
bool SendSessionEnd(WPARAM ends, LPARAM reason) {
  const HWND window = FindWindowW(L"buttonguard.session", nullptr);
  if (window == nullptr) return false;
  SendMessageW(window, WM_QUERYENDSESSION, 0, reason);
  SendMessageW(window, WM_ENDSESSION, ends, reason);
  return true;
}

DWORD WINAPI DeliverTheEvent(void*) {
  OnConsoleEvent(static_cast<DWORD>(_wtoi(Variable(L"BUTTONGUARD_CHECK_EVENT").c_str())));
  return 0;
}

// Set once run has returned.
const HANDLE runReturned = CreateEventW(nullptr, TRUE, FALSE, nullptr);

// Run's first power call, in its block (the session window is there by then), is held by the
// store's `pause 1` line until the end is announced; its command must then never start.
DWORD WINAPI DeliverTheEventDuringTheBlock(void*) {
  const std::wstring paused = StorePath() + L".paused";
  if (!WaitFor("run's first power call", [&] { return Exists(paused); })) ExitProcess(kGaveUp);
  if (FindWindowW(L"buttonguard.session", nullptr) == nullptr) {
    std::fprintf(stderr, "console_event_check: paused before run's block\n");
    ExitProcess(kGaveUp);
  }
  const HANDLE event = CreateThread(nullptr, 0, DeliverTheEvent, nullptr, 0, nullptr);
  if (!WaitFor("the end to be announced", [] { return EndAnnounced(); })) ExitProcess(kGaveUp);
  DeleteFileW(paused.c_str());
  if (!WaitForEnd(event, "the console handler") ||
      !WaitFor("run to return, or its command to start", [] {
        return WaitForSingleObject(runReturned, 0) == WAIT_OBJECT_0 || Exists(StartedMark());
      })) {
    ExitProcess(kGaveUp);
  }
  ExitProcess(Exists(StartedMark()) ? kStartedAfterTheEnd : kEndedByTheEvent);
}

// A hold the Ctrl+C did not end would last its hour: given up on once the wait is over, the
// process ended outright (Wine's ExitProcess from this thread can leave run's wait going).
void GiveUpOnTheHold() { TerminateProcess(GetCurrentProcess(), kGaveUp); }

DWORD WINAPI DeliverCtrlC(void*) {
  if (!WaitUntilBlocked(true)) GiveUpOnTheHold();
  OnConsoleEvent(CTRL_C_EVENT);
  if (!WaitUntilBlocked(false)) GiveUpOnTheHold();
  return 0;
}

DWORD WINAPI DeliverCtrlCDuringTheBlock(void*) {
  const std::wstring paused = StorePath() + L".paused";
  if (!WaitFor("run's first power call", [&] { return Exists(paused); })) GiveUpOnTheHold();
  OnConsoleEvent(CTRL_C_EVENT);
  DeleteFileW(paused.c_str());
  if (!WaitUntilBlocked(true) || !WaitUntilBlocked(false)) GiveUpOnTheHold();
  return 0;
}

DWORD WINAPI DeliverEvents(void*) {
  if (!WaitUntilBlocked(true) ||
      !WaitFor("the command to start", [] { return Exists(StartedMark()); })) {
    ExitProcess(kGaveUp);
  }
  // With the lock changing hands all along, the put-back before the end gives up in time.
  if (Variable(L"BUTTONGUARD_CHECK_MOMENT") == L"turns" &&
      (Start(Itself(L"turn-lock 600000"), false) == nullptr ||
       !WaitFor("the lock's holder", [] { return Exists(StorePath() + L".lock-held"); }))) {
    ExitProcess(kGaveUp);
  }
  OnConsoleEvent(CTRL_C_EVENT);
  OnConsoleEvent(CTRL_BREAK_EVENT);
  if (!SchemeBlocked()) ExitProcess(kCtrlCChangedSomething);
  // On a thread of its own, so that a handler that waited on would be given up on.
  const bool handled =
      WaitForEnd(CreateThread(nullptr, 0, DeliverTheEvent, nullptr, 0, nullptr), "the handler");
  // The holder ends too: it shares the test's standard error.
  if (Variable(L"BUTTONGUARD_CHECK_MOMENT") == L"turns") MakeFile(StorePath() + L".lock-release");
  if (!handled) TerminateProcess(GetCurrentProcess(), kGaveUp);
  ExitProcess(kEndedByTheEvent);
}

}  // namespace

// Gives run's record key the owner and access list `sddl`, as a careless administrator (or a
// tool) might: run and recover must then refuse the key.
int OpenTheRecordKey(const wchar_t* sddl) {
  HKEY key = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\buttonguard", 0, nullptr, 0,
                      WRITE_DAC | WRITE_OWNER | KEY_WOW64_64KEY, nullptr, &key,
                      nullptr) != ERROR_SUCCESS ||
      !ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return 10;
  }
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  const bool withOwner = GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) && owner;
  const LSTATUS status = RegSetKeySecurity(
      key, DACL_SECURITY_INFORMATION | (withOwner ? OWNER_SECURITY_INFORMATION : 0), descriptor);
  LocalFree(descriptor);
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? 0 : 11;
}

// This process's id in STORE.held, for taskkill: it is ready.
void WriteOwnId() {
  const HANDLE held = OpenShared(StorePath() + L".held", GENERIC_WRITE, CREATE_ALWAYS);
  const std::string id = std::to_string(GetCurrentProcessId());
  DWORD written = 0;
  WriteFile(held, id.data(), static_cast<DWORD>(id.size()), &written, nullptr);
  CloseHandle(held);
}

// Starts `commandLine`, handing down inheritable handles when asked to; the process, or null.
HANDLE Start(std::wstring commandLine, bool inheritHandles = false) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, inheritHandles ? TRUE : FALSE,
                      0, nullptr, nullptr, &startup, &process)) {
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

// This program with `mode`.
std::wstring Itself(const std::wstring& mode) {
  wchar_t self[MAX_PATH];
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return L"";
  return L"\"" + std::wstring(self) + L"\" " + mode;
}

int WriteWhatItSees() {
  const char* seen = SchemeBlocked() ? "blocked" : "unblocked";
  const HANDLE file = OpenShared(StorePath() + L".seen", GENERIC_WRITE, CREATE_ALWAYS);
  DWORD written = 0;
  WriteFile(file, seen, static_cast<DWORD>(std::strlen(seen)), &written, nullptr);
  CloseHandle(file);
  return 0;
}

int RecoverARecordOfThisProcessId() {
  const SchemeIdentifier balanced{
      0x381b4222, 0xf694, 0x41f0, {0x96, 0x85, 0xff, 0x5b, 0xb2, 0x60, 0xdf, 0x2e}};
  RunRecord record = OwnRunRecord(balanced, ButtonPolicy{3, 4, 1, 2, 0, 5});
  record.processStart += 1;
  if (WriteRunRecord(record) != 0) return 12;
  _setmode(_fileno(stdout), _O_BINARY);
  const char16_t* const words[] = {u"console_event_check", u"recover", nullptr};
  return RunCommand(2, words).exitStatus;
}

// A setup program that hands its work on: its child looks once the processes whose handles
// it gets (this one, and with `buttonguard` its parent too) have ended; with `first`, this one
// waits until the child has looked and ended. Exits 3.
int HandOff(const wchar_t* mode) {
  const bool first = std::wcscmp(mode, L"first") == 0;
  std::wstring awaited;
  if (!first) {
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                         SYNCHRONIZE, TRUE, 0)) {
      return 7;
    }
    awaited = std::to_wstring(reinterpret_cast<std::uintptr_t>(self));
    if (std::wcscmp(mode, L"buttonguard") == 0) {
      const HANDLE buttonguard = OpenParent(true);
      if (buttonguard == nullptr) return 7;
      awaited += L" " + std::to_wstring(reinterpret_cast<std::uintptr_t>(buttonguard));
    }
  }
  const HANDLE child = Start(Itself(L"look " + awaited), true);
  if (child == nullptr) return 7;
  if (first && !WaitForEnd(child, "the child")) return kGaveUp;
  return 3;
}

bool RecordsLeft();

// A decoy mutex that passes every check of the lock's owner and access list, and a symbolic
// link of the lock's name that leads to it, as a process that may make links in the global
// namespace could make while no run holds the lock.
int LinkTheLockToADecoy() {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"O:BAD:P(A;;GA;;;BA)(A;;GA;;;SY)", SDDL_REVISION_1, &attributes.lpSecurityDescriptor,
          nullptr) ||
      CreateMutexW(&attributes, FALSE, L"Global\\buttonguard.decoy") == nullptr) {
    return 1;
  }
  struct Text {
    USHORT length;
    USHORT room;
    const wchar_t* text;
  };
  struct Attributes {
    ULONG length;
    HANDLE root;
    const Text* name;
    ULONG flags;
    void* descriptor;
    void* quality;
  };
  using CreateLink = LONG(WINAPI*)(HANDLE*, ACCESS_MASK, const Attributes*, const Text*);
  const auto create = reinterpret_cast<CreateLink>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtCreateSymbolicLinkObject")));
  static const wchar_t kName[] = L"\\BaseNamedObjects\\buttonguard.runs";
  static const wchar_t kTarget[] = L"\\BaseNamedObjects\\buttonguard.decoy";
  const Text name{sizeof kName - sizeof(wchar_t), sizeof kName, kName};
  const Text target{sizeof kTarget - sizeof(wchar_t), sizeof kTarget, kTarget};
  const Attributes object{sizeof(Attributes), nullptr, &name, 0x40 /* OBJ_CASE_INSENSITIVE */,
                          nullptr, nullptr};
  HANDLE link = nullptr;
  return create != nullptr && create(&link, 0xF0001 /* SYMBOLIC_LINK_ALL_ACCESS */, &object,
                                     &target) >= 0
             ? 0
             : 2;
}

// What Windows does to a console program at the end of the session: asks, and ends it at once
// when it refuses; after a yes, tells it the end has come (WM_ENDSESSION), then ends it.
int EndAndKill(LPARAM kind) {
  const HANDLE buttonguard = OpenParentFor(PROCESS_TERMINATE | SYNCHRONIZE);
  const HWND window = FindWindowW(L"buttonguard.session", nullptr);
  if (buttonguard == nullptr || window == nullptr) return 7;
  MakeFile(StartedMark());
  const LRESULT answer = SendMessageW(window, WM_QUERYENDSESSION, 0, kind);
  if (answer != FALSE) SendMessageW(window, WM_ENDSESSION, TRUE, kind);
  TerminateProcess(buttonguard, kEndedAfterTheQuery);
  if (!WaitForEnd(buttonguard, "buttonguard")) return kGaveUp;
  return SchemeBlocked() || RecordsLeft() ? 4 : 0;
}

// Holds the lock for `milliseconds`, a new turn a tenth of a second apart.
int TurnTheLock(const wchar_t* milliseconds) {
  if (LockRuns() != 0) return 12;
  MakeFile(StorePath() + L".lock-held");
  HKEY turns = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\buttonguard\\lock", 0,
                    KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, &turns) != ERROR_SUCCESS) {
    return 13;
  }
  const ULONGLONG until = GetTickCount64() + std::wcstoul(milliseconds, nullptr, 10);
  const std::wstring release = StorePath() + L".lock-release";
  for (DWORD turn = 1; GetTickCount64() < until && !Exists(release); ++turn) {
    Sleep(100);
    RegSetValueExW(turns, L"turns", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&turn),
                   sizeof turn);
  }
  UnlockRuns();
  return 0;
}

// Whether buttonguard's own access list (its parent's) lets Administrators and SYSTEM query
// it and wait for it.
int Admitted() {
  const HANDLE buttonguard = OpenParentFor(READ_CONTROL);
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (buttonguard == nullptr ||
      GetSecurityInfo(buttonguard, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                      &list, nullptr, &descriptor) != ERROR_SUCCESS) {
    return 7;
  }
  constexpr ACCESS_MASK kAsked = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;
  bool administrators = list == nullptr;  // no list at all admits everyone
  bool system = list == nullptr;
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(list, i, &entry) ||
        static_cast<ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      continue;
    }
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kAsked) != kAsked && (allowed->Mask & GENERIC_ALL) == 0) continue;
    const auto sid = const_cast<DWORD*>(&allowed->SidStart);
    administrators = administrators || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
    system = system || IsWellKnownSid(sid, WinLocalSystemSid);
  }
  LocalFree(descriptor);
  return administrators && system ? 0 : 4;
}

// Whether any value is left under run's record key.
bool RecordsLeft() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\buttonguard", 0,
                    KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD values = 0;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                   nullptr, nullptr, nullptr);
  RegCloseKey(key);
  return values > 0;
}

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wcscmp(argv[1], L"reused-process-id") == 0) {
    return RecoverARecordOfThisProcessId();
  }
  if (argc == 3 && std::wcscmp(argv[1], L"open-record-key") == 0) return OpenTheRecordKey(argv[2]);
  if (argc == 2 && std::wcscmp(argv[1], L"make-window") == 0) {
    const HWND window = CreateWindowExW(0, L"STATIC", L"check", WS_OVERLAPPED, 0, 0, 0, 0,
                                        nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr) return 7;
    DestroyWindow(window);
    return 0;
  }
  if (argc == 2 && std::wcscmp(argv[1], L"hold-lock") == 0) {
    if (LockRuns() != 0) return 12;
    WriteOwnId();
    Sleep(INFINITE);
  }
  if (argc == 2 && std::wcscmp(argv[1], L"keep-lock") == 0) {
    if (OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\buttonguard.runs") == nullptr) return 12;
    WriteOwnId();
    Sleep(INFINITE);
  }
  if (argc == 3 && std::wcscmp(argv[1], L"squat-lock") == 0) {
    // The lock's name taken first, by an object of someone else's making (`argv[2]`: its
    // security descriptor), held open while it lives.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            argv[2], SDDL_REVISION_1, &attributes.lpSecurityDescriptor, nullptr) ||
        CreateMutexW(&attributes, FALSE, L"Global\\buttonguard.runs") == nullptr) {
      return 12;
    }
    WriteOwnId();
    Sleep(INFINITE);
  }
  if (argc == 2 && std::wcscmp(argv[1], L"hold-until-ended") == 0) {
    WriteOwnId();
    Sleep(INFINITE);
  }
  if (argc == 2 && std::wcscmp(argv[1], L"squat-event") == 0) {
    if (CreateEventW(nullptr, FALSE, FALSE, L"Global\\buttonguard.runs") == nullptr) return 12;
    WriteOwnId();
    Sleep(INFINITE);
  }
  if (argc == 2 && std::wcscmp(argv[1], L"link-lock") == 0) {
    if (LinkTheLockToADecoy() != 0) return 12;
    WriteOwnId();
    Sleep(INFINITE);
  }
  if (argc == 3 && std::wcscmp(argv[1], L"pipe") == 0) {
    const HANDLE pipe = CreateNamedPipeW((std::wstring(L"\\\\.\\pipe\\") + argv[2]).c_str(),
                                         PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 13;
    WriteOwnId();
    ConnectNamedPipe(pipe, nullptr);
    return 0;
  }
  if (argc >= 2 && std::wcscmp(argv[1], L"args") == 0) {
    for (int i = 2; i < argc; ++i) std::printf("[%ls]", argv[i]);
    std::printf("\n");
    return 0;
  }
  if (argc == 3 && std::wcscmp(argv[1], L"await") == 0) {
    const std::wstring mark = argv[2];
    return WaitFor("the mark", [&] { return Exists(mark); }) ? 0 : 4;
  }
  if (argc == 4 && std::wcscmp(argv[1], L"release") == 0) {
    MakeFile(argv[2]);
    const std::wstring awaited = argv[3];
    if (!WaitFor("the first run to end", [&] { return Exists(awaited); })) return kGaveUp;
    return WriteWhatItSees();
  }
  if (argc == 3 && std::wcscmp(argv[1], L"hand-off") == 0) return HandOff(argv[2]);
  if (argc >= 2 && std::wcscmp(argv[1], L"look") == 0) {
    for (int i = 2; i < argc; ++i) {
      const auto process = reinterpret_cast<HANDLE>(std::wcstoull(argv[i], nullptr, 10));
      if (!WaitForEnd(process, i == 2 ? "the hand-off" : "buttonguard")) return kGaveUp;
    }
    return WriteWhatItSees();
  }
  if (argc == 3 && std::wcscmp(argv[1], L"look-after-parent") == 0) {
    const HANDLE parent = OpenParent();
    MakeFile(argv[2]);
    if (!WaitForEnd(parent, "the batch file")) return kGaveUp;
    return WriteWhatItSees();
  }
  if (argc == 3 && std::wcscmp(argv[1], L"churn") == 0) {
    // As an installer running many small steps: process after process, each a message to
    // the job's port, while the switch waits to be followed.
    const std::string scheme(argv[2], argv[2] + std::wcslen(argv[2]));
    SwitchTo(scheme);
    const std::wstring step = Itself(L"await .");
    return WaitFor("the switch to be followed", [&] {
             if (SchemeBlocked(scheme)) return true;
             const HANDLE process = Start(step);
             if (process != nullptr) {
               WaitForSingleObject(process, INFINITE);
               CloseHandle(process);
             }
             return false;
           })
               ? 0
               : 9;
  }
  if (argc == 3 && std::wcscmp(argv[1], L"switch") == 0) {
    const std::string scheme(argv[2], argv[2] + std::wcslen(argv[2]));
    SwitchTo(scheme);
    return WaitFor("the switch to be followed", [&] { return SchemeBlocked(scheme); }) ? 0 : 9;
  }
  if (argc == 2 && std::wcscmp(argv[1], L"close-app") == 0) {
    if (!SendSessionEnd(TRUE, ENDSESSION_CLOSEAPP)) return 7;
    return WaitUntilBlocked(false) ? 0 : 4;
  }
  if (argc == 2 && std::wcscmp(argv[1], L"held-end") == 0) {
    // wineboot exits 1 when a window refused the end; the values went back before the answer,
    // and since the session goes on, run blocks the scheme again.
    const HANDLE wineboot = Start(L"wineboot.exe --end-session");
    if (wineboot == nullptr) return 7;
    if (!WaitForEnd(wineboot, "wineboot")) return kGaveUp;
    DWORD refused = 0;
    GetExitCodeProcess(wineboot, &refused);
    CloseHandle(wineboot);
    if (refused != 1) return 8;
    return WaitUntilBlocked(true) ? 0 : 4;
  }
  if (argc == 2 && std::wcscmp(argv[1], L"end-and-kill") == 0) return EndAndKill(ENDSESSION_LOGOFF);
  if (argc == 3 && std::wcscmp(argv[1], L"end-and-kill") == 0 &&
      std::wcscmp(argv[2], L"critical") == 0) {
    return EndAndKill(ENDSESSION_CRITICAL);
  }
  if (argc == 3 && std::wcscmp(argv[1], L"hand-lock") == 0) {
    const std::wstring held = StorePath() + L".lock-held";
    const HANDLE holder = Start(Itself(std::wstring(L"turn-lock ") + argv[2]));
    if (holder == nullptr) return 7;
    return WaitFor("the lock's new holder", [&] { return Exists(held); }) ? 0 : kGaveUp;
  }
  if (argc == 3 && std::wcscmp(argv[1], L"turn-lock") == 0) return TurnTheLock(argv[2]);
  if (argc == 2 && std::wcscmp(argv[1], L"admitted") == 0) return Admitted();
  if (argc == 2 && std::wcscmp(argv[1], L"cancelled-end") == 0) {
    // Sent, not posted: the window has dealt with both messages when this returns.
    if (!SendSessionEnd(FALSE, 0)) return 7;
    return SchemeBlocked() ? 0 : 4;
  }
  const bool endSession = argc == 2 && std::wcscmp(argv[1], L"end-session") == 0;
  if (argc == 2 && (endSession || std::wcscmp(argv[1], L"wait") == 0)) {
    // Opened now, while it surely lives: buttonguard, or the check that stands in for it.
    const HANDLE buttonguard = OpenParent();
    MakeFile(StartedMark());
    if (endSession) {
      const HANDLE wineboot = Start(L"wineboot.exe --end-session");
      if (wineboot == nullptr) return 7;
      if (!WaitForEnd(wineboot, "wineboot")) return kGaveUp;
      CloseHandle(wineboot);
    }
    if (!WaitUntilBlocked(false)) return 4;
    // An end that ends buttonguard ends it after the scheme is back; this command outlives it,
    // so that a buttonguard that lived on would see it end and say it ran unguarded.
    return WaitForEnd(buttonguard, "buttonguard") ? 0 : kGaveUp;
  }

  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::u16string> words;
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i], argv[i] + std::wcslen(argv[i]));
  std::vector<const char16_t*> arguments;
  for (const std::u16string& word : words) arguments.push_back(word.c_str());
  arguments.push_back(nullptr);

  const std::wstring moment = Variable(L"BUTTONGUARD_CHECK_MOMENT");
  CloseHandle(CreateThread(nullptr, 0,
                           moment == L"block"        ? DeliverTheEventDuringTheBlock
                           : moment == L"hold"       ? DeliverCtrlC
                           : moment == L"hold-early" ? DeliverCtrlCDuringTheBlock
                                                     : DeliverEvents,
                           nullptr, 0, nullptr));
  const std::int32_t status = RunCommand(argc, arguments.data()).exitStatus;
  if (moment.starts_with(L"hold")) ExitProcess(static_cast<UINT>(status));
  SetEvent(runReturned);
  // The command may end as soon as the handler has put the scheme back; the event's thread
  // ends the process, as the platform would.
  Sleep(INFINITE);
  return 1;
}
