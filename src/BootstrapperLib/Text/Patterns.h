// Regular-expression matches of the installer over PCRE2, for the few texts
// it reads by pattern (the setup text database, the tome's real name).
#pragma once

#include <string>

namespace Bootstrapper {

// The group of the first match of the pattern (case-insensitive, PCRE2
// syntax) in the text; false when the pattern does not compile, does not
// match or leaves the group unset.
bool MatchGroup(const char* pattern, const std::string& text, int group, std::string& found);

}  // namespace Bootstrapper
