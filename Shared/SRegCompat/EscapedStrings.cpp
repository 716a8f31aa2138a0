// Escaping and unescaping the values of preference files.
#include "SRegCompat/EscapedStrings.h"

#include "Tarnwick/Util/Hash.h"

namespace SRegCompat {

namespace {

// A byte that opens a run: below 32 or above 127.
bool OpensRun(uint8_t byte) { return byte < 32 || byte > 127; }

// High half first, and two digits for every byte, since the reader takes digits in pairs: 0x0A
// becomes "0A".
void AppendHex(std::string& out, uint8_t byte) {
  out += Tarnwick::Util::itox(byte >> 4);
  out += Tarnwick::Util::itox(byte & 0xF);
}

}  // namespace

void WriteEscapedString(std::string& out, std::string_view bytes) {
  bool inRun = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t byte = static_cast<uint8_t>(bytes[i]);
    if (inRun) {
      // Looking ahead spares closing a run only to open it again. A "%" that follows does not
      // count as opening one: 01 'A' '%' gives %01%A%%, the run closing before the 'A'.
      const bool nextOpens = i + 1 < bytes.size() && OpensRun(static_cast<uint8_t>(bytes[i + 1]));
      if (OpensRun(byte) || byte == '%' || nextOpens) {
        AppendHex(out, byte);
        continue;
      }
      out += '%';
      inRun = false;
      out += static_cast<char>(byte);
    } else if (OpensRun(byte)) {
      out += '%';
      AppendHex(out, byte);
      inRun = true;
    } else if (byte == '%') {
      out += "%%";
    } else {
      out += static_cast<char>(byte);
    }
  }
  if (inRun) out += '%';
}

std::string ReadEscapedString(std::string_view line) {
  std::string bytes;
  bool inRun = false;
  bool digitsRead = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (!inRun) {
      if (c == '%') {
        inRun = true;
        digitsRead = false;
      } else {
        bytes += c;
      }
    } else if (c == '%') {
      // Tells an escaped percent sign from the end of a run: "%%" yields "%", while the second "%"
      // of "%41%" yields nothing.
      if (!digitsRead) bytes += '%';
      inRun = false;
    } else {
      // Takes the second digit and moves past it; a line ending after one digit reads as if a 0
      // followed, so "%4" gives 0x40.
      const char low = i + 1 < line.size() ? line[++i] : '0';
      bytes += static_cast<char>((Tarnwick::Util::xtoi(c) << 4) | Tarnwick::Util::xtoi(low));
      digitsRead = true;
    }
  }
  return bytes;
}

}  // namespace SRegCompat
