// Comparisons whose contract includes null pointers: equality is false when
// either side is null; orderings put null first and a pointer equal to itself.
#include "Tarnwick/String.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace Tarnwick::String {

bool Equal(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }
bool EqualI(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }
bool Equal(const char* a, const char* b, size_t n) { return a && b && std::strncmp(a, b, n) == 0; }
bool EqualI(const char* a, const char* b, size_t n) { return a && b && strncasecmp(a, b, n) == 0; }

namespace {
// The null rules shared by every ordering; false when both texts are real.
bool OrderNulls(const char* a, const char* b, int& result) {
  if (a == b)
    result = 0;
  else if (!a)
    result = -1;
  else if (!b)
    result = 1;
  else
    return false;
  return true;
}
}  // namespace

int Compare(const char* a, const char* b) {
  int result;
  return OrderNulls(a, b, result) ? result : std::strcmp(a, b);
}

int CompareI(const char* a, const char* b) {
  int result;
  return OrderNulls(a, b, result) ? result : strcasecmp(a, b);
}

int Compare(const char* a, const char* b, size_t n) {
  int result;
  return OrderNulls(a, b, result) ? result : std::strncmp(a, b, n);
}

int CompareI(const char* a, const char* b, size_t n) {
  int result;
  return OrderNulls(a, b, result) ? result : strncasecmp(a, b, n);
}

int TextCompare(const char* a, const char* b, size_t n) {
  int result;
  if (OrderNulls(a, b, result)) return result;
  int caseOrder = 0;  // decided by the first difference in case alone
  for (size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[i]);
    const int ua = std::toupper(ca);
    const int ub = std::toupper(cb);
    if (ua != ub) return ua < ub ? -1 : 1;  // the NUL of a shorter text is smallest
    if (ca == '\0') break;
    if (caseOrder == 0 && ca != cb) caseOrder = ca > cb ? -1 : 1;
  }
  return caseOrder;
}

}  // namespace Tarnwick::String
