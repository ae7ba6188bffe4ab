#pragma once

#include <cstdint>

// The platform's HRESULT_FROM_WIN32 for a non-zero Win32 status (below 0x10000): always
// negative, so never mistaken for a policy code. A status from 0x10000 up is no Win32 error
// and is not cut to its lower half: a failure HRESULT stays itself, and any other value (one
// the platform documents nowhere) gets the failure bit, so that it too reads as a failure,
// not a code. Never -1, the usage error's status: that one becomes E_UNEXPECTED. The report's
// status lines and the exit statuses of failures both use it.
constexpr std::int32_t HresultFromWin32(std::uint32_t status) {
  if (status == 0) return 0;
  if (status < 0x10000U) return static_cast<std::int32_t>(0x80070000U | status);
  const std::uint32_t failure = status | 0x80000000U;
  return static_cast<std::int32_t>(failure == 0xFFFFFFFFU ? 0x8000FFFFU : failure);
}
