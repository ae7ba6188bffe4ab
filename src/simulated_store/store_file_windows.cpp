// The store file for the Windows build of the simulated store: the powrprof.dll that the Wine
// tests put in place of the system's.

#include <string>

#include "store_file.h"

namespace {

// A real store is a few hundred bytes; anything far larger is not one.
constexpr LONGLONG kLargestStore = LONGLONG{64} * 1024;

// Converts UTF-8 to UTF-16 in two calls. The first call passes no buffer and returns the length in
// wide characters; the second fills a string of exactly that length. Empty text returns at once
// without any call.
std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                      length);
  return wide;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(),
                      length, nullptr, nullptr);
  return narrow;
}

// An unset or empty variable gives 0. A value too long for the buffer gives the size it would
// need, which is not below 32768. Both cases return an empty string, so callers treat them alike
// as unset.
std::wstring Environment(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
  return length > 0 && length < 32768 ? std::wstring(buffer, length) : std::wstring();
}

// Creates each folder above the file, shortest first, cutting at every separator after the first
// character. The file's own name is never created because no separator follows it. For
// C:\a\b\store it skips C: and then makes C:\a and C:\a\b.
DWORD CreateParentFolders(const std::wstring& path) {
  for (std::size_t separator = path.find_first_of(L"\\/", 1); separator != std::wstring::npos;
       separator = path.find_first_of(L"\\/", separator + 1)) {
    const std::wstring folder = path.substr(0, separator);
    if (folder.back() == L':' || folder.back() == L'\\' || folder.back() == L'/') continue;
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return GetLastError();
    }
  }
  return 0;
}

// WriteFile may write fewer bytes than asked, so the loop goes on from where it stopped; on
// failure GetLastError still holds the cause for the caller.
bool WriteAll(HANDLE file, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
      return false;
    }
    text.remove_prefix(written);
  }
  return true;
}

}  // namespace

// An unset or empty BUTTONGUARD_STORE falls back to LOCALAPPDATA. The path is handed out as UTF-8
// and widened again at each use.
DWORD LocateStoreFile(std::string& path) {
  std::wstring wide = Environment(L"BUTTONGUARD_STORE");
  if (wide.empty()) {
    wide = Environment(L"LOCALAPPDATA");
    if (wide.empty()) return ERROR_PATH_NOT_FOUND;
    wide += L"\\buttonguard\\power-scheme";
  }
  path = Narrow(wide);
  return 0;
}

StoreLock::StoreLock(const std::string& storePath) {
  const std::wstring lockPath = Widen(storePath + ".lock");
  const auto openLockFile = [&lockPath] {
    // OPEN_ALWAYS creates the lock file when it is missing. The broad sharing lets every process
    // open the file at once, because the taking of turns comes from LockFileEx.
    return CreateFileW(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE file = openLockFile();
  // The folders are made on first use only, not on every call.
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PATH_NOT_FOUND) {
    status_ = CreateParentFolders(Widen(storePath));
    if (status_ != 0) return;
    file = openLockFile();
  }
  if (file == INVALID_HANDLE_VALUE) {
    status_ = GetLastError();
    return;
  }
  OVERLAPPED whole = {};
  // Without LOCKFILE_FAIL_IMMEDIATELY this waits for the holder to release. Every process locks
  // the same single byte at offset 0, which works even though the file stays empty.
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
    status_ = GetLastError();
    CloseHandle(file);
    return;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

void PauseUntilReleased(const std::string& storePath) {
  const std::wstring mark = Widen(storePath + ".paused");
  const HANDLE file = CreateFileW(mark.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  // Polls every 10 ms, at most 30000 times. If the mark could not be made, the first lookup
  // already fails and the wait ends at once.
  for (int i = 0; i < 30000 && GetFileAttributesW(mark.c_str()) != INVALID_FILE_ATTRIBUTES; ++i) {
    Sleep(10);
  }
}

StoreLock::~StoreLock() {
  // Closing the handle releases the lock.
  // The shared header keeps one integer for a descriptor or a handle.
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));  // NOLINT(performance-no-int-to-ptr)
}

DWORD ReadStoreFile(const std::string& path, std::string& text, bool& missing) {
  missing = false;
  text.clear();
  const HANDLE file = CreateFileW(Widen(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD status = GetLastError();
    // Only a missing file counts as missing; any other failure, such as a missing folder, is
    // returned as a status.
    missing = status == ERROR_FILE_NOT_FOUND;
    return missing ? 0 : status;
  }
  DWORD status = 0;
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file, &size)) {
    status = GetLastError();
  } else if (size.QuadPart > kLargestStore) {
    status = ERROR_INVALID_DATA;
  } else {
    // The whole file is read in one call, sized to the file and bounded by kLargestStore so the
    // DWORD cast holds. Shrinking the string to the bytes read afterwards keeps only what was
    // actually read.
    text.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD got = 0;
    if (!ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &got, nullptr)) {
      status = GetLastError();
    }
    text.resize(got);
  }
  CloseHandle(file);
  return status;
}

DWORD ReplaceStoreFile(const std::string& path, std::string_view text) {
  const std::wstring target = Widen(path);
  const std::wstring temporary = target + L".new." + std::to_wstring(GetCurrentProcessId());
  const HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  // The data is flushed before the move, and MOVEFILE_WRITE_THROUGH makes the move return only
  // once it is on disk.
  const bool written = WriteAll(file, text) && FlushFileBuffers(file);
  DWORD status = written ? 0 : GetLastError();
  CloseHandle(file);
  if (status == 0 && !MoveFileExW(temporary.c_str(), target.c_str(),
                                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    status = GetLastError();
  }
  if (status != 0) DeleteFileW(temporary.c_str());
  return status;
}

GUID* AllocateSchemeIdentifier(const GUID& identifier) {
  // A null result reaches PowerGetActiveScheme, which reports it as ERROR_NOT_ENOUGH_MEMORY.
  auto* copy = static_cast<GUID*>(LocalAlloc(LMEM_FIXED, sizeof(GUID)));
  if (copy != nullptr) *copy = identifier;
  return copy;
}

void EndProcessAtOnce() {
  // Ends the process with exit code 1 without running destructors, so the store keeps whatever the
  // last finished replace left.
  TerminateProcess(GetCurrentProcess(), 1);
  ExitProcess(1);  // TerminateProcess on the own process does not return; the compiler can't know
}
