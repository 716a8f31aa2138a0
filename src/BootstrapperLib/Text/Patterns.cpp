/*
 * Compiles a pattern, runs it once over the text and copies out one group. The compiled pattern
 * and match data are freed on every return, and the output is written only on success.
 */
#include "BootstrapperLib/Text/Patterns.h"

// Must precede the header, which uses it to pick the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

namespace Bootstrapper {

bool MatchGroup(const char* pattern, const std::string& text, int group, std::string& found) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_CASELESS, &error, &offset,
                    nullptr),
      &pcre2_code_free);
  if (!code) return false;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(code.get(), nullptr), &pcre2_match_data_free);
  if (!match) return false;
  const int matched =
      pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match.get(), nullptr);
  // The result is the highest matched group plus one, or negative on failure: 2 means groups 0 and
  // 1 can be read.
  if (matched <= group) return false;
  const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(match.get());
  if (vector[2 * group] == PCRE2_UNSET) return false;
  found.assign(text, vector[2 * group], vector[2 * group + 1] - vector[2 * group]);
  return true;
}

}  // namespace Bootstrapper
