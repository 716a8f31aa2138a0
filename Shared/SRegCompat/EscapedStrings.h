// The escaping of texts and data in preference files, so that any bytes fit
// on one line.
//
// Bytes 32 to 127 other than "%" stand for themselves and "%" outside a run
// is written "%%". Any other byte opens a run with "%"; inside a run each
// byte that is not plain, and each "%", is two upper-case hexadecimal
// digits, and the run closes with "%" before the next plain byte. A single
// plain byte followed by a byte that would open a run again is written as
// hexadecimal inside the run rather than closing it; a run still open at the
// end is closed.
//   01 02 'A' 'B'  ->  %0102%AB        'a' '%' 'b'  ->  a%%b
//   01 'A' 02      ->  %014102%
// Reading undoes it: "%" outside a run opens one, "%" inside closes it (with
// no digit read in between the two stand for one "%"), pairs inside a run
// are bytes (a character that is no hexadecimal digit counts as 0), and the
// rest is taken as it stands.
//
// Pure functions over buffers; internal to the preference store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace SRegCompat {

void WriteEscapedString(std::string& out, std::string_view bytes);
// The bytes of one escaped value (the line without its break).
std::string ReadEscapedString(std::string_view line);

}  // namespace SRegCompat
