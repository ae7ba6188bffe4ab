#pragma once

#include <cstdint>

// The platform's HRESULT_FROM_WIN32 for a non-zero Win32 status (below 0x10000): always
// negative, so never mistaken for a policy code. A status from 0x10000 up is no Win32 error
// (an HRESULT, or a value the platform documents nowhere) and keeps its own value, rather than
// losing its upper half. The report's status lines and the exit statuses of failures both use
// it.
constexpr std::int32_t HresultFromWin32(std::uint32_t status) {
  if (status == 0) return 0;
  if (status >= 0x10000U) return static_cast<std::int32_t>(status);
  return static_cast<std::int32_t>(0x80070000U | status);
}
