// Whether an archive entry's name may be created under a destination folder.
// Names in archives are not disk paths: '/' and '\' both separate
// components, and a name that is absolute, climbs with "..", or has an
// empty component could land outside the folder or on the folder itself.
#include "Tarnwick/Karvel/SFile.h"

#include <string_view>

bool SFileIsSafeEntryName(const char* name, const char** reason) {
  const char* why = nullptr;
  if (!name || !*name) {
    why = "the name is empty";
  } else if (*name == '/' || *name == '\\') {
    why = "the name is an absolute path";
  } else {
    std::string_view rest(name);
    while (!why) {
      const size_t end = rest.find_first_of("/\\");
      const std::string_view component = rest.substr(0, end);
      if (component.empty()) {
        why = "the name has an empty component";
      } else if (component == "..") {
        why = "the name climbs out of its folder with \"..\"";
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  if (why && reason) *reason = why;
  return why == nullptr;
}
