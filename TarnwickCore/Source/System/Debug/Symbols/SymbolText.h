// The text form of a cached symbol, "name + offset", split back apart.
#pragma once

#include <cstdint>

namespace System_StackCrawl {

// Cuts the offset off a "name + 12" text: the last '+' at index 2 or later
// gives the offset (the decimal number after it, blanks skipped), and the
// text ends at the blank before it (or at the '+'). A text without such a
// '+' stays whole and the offset untouched.
void SplitSymbolOffset(char* text, uint32_t* offset);

}  // namespace System_StackCrawl
