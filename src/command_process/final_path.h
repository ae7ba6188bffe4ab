#pragma once

#include <string_view>

// Whether the name the platform gives an open file names the path that was asked for: the
// check that nothing on the way (a junction, a link, a folder swapped for one) led elsewhere.
// On every platform, so that a host test decides it with the names Windows gives.
//
// `finalName` is GetFinalPathNameByHandleW's, normalized, with a drive letter: "\\?\C:\..." for
// a drive, "\\?\UNC\server\share\..." for a share. `askedLong` is the long form of the full
// path asked for (GetLongPathNameW, so that a short name such as ADMINI~1 is the same file):
// "C:\..." or "\\server\share\...". `same` compares the rest as the platform compares names,
// without regard to case.
bool FinalNameIsAsked(std::u16string_view finalName, std::u16string_view askedLong,
                      bool (*same)(std::u16string_view, std::u16string_view));
