#include "final_path.h"

bool FinalNameIsAsked(std::u16string_view finalName, std::u16string_view askedLong,
                      bool (*same)(std::u16string_view, std::u16string_view)) {
  constexpr std::u16string_view kShare = u"\\\\?\\UNC\\";
  constexpr std::u16string_view kLocal = u"\\\\?\\";
  const bool askedShare = askedLong.starts_with(u"\\\\");
  // "\\?\UNC\server\share\x" names "\\server\share\x": both from "server" on. (remove_prefix,
  // not substr, whose range check would bring exceptions into the executable.)
  if (finalName.starts_with(kShare)) {
    if (!askedShare) return false;
    finalName.remove_prefix(kShare.size());
    askedLong.remove_prefix(2);
  } else if (finalName.starts_with(kLocal) && !askedShare) {
    finalName.remove_prefix(kLocal.size());
  } else {
    return false;
  }
  return same(finalName, askedLong);
}
