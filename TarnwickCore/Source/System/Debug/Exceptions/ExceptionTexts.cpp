// The words of the core library's exception reports.
#include "Tarnwick/Debug/Exceptions.h"
#include "Tarnwick/String.h"
#include "exceptions/ExceptionPorts.h"

namespace Tarnwick::Debug {

namespace {

// Indexed by the exception type itself. Entry 0 is null and must not reach a "%s", so
// ExceptionTypeName admits 1 to 9 alone.
const char* const kTypeNames[] = {
    nullptr,        "EXC_BAD_ACCESS", "EXC_BAD_INSTRUCTION", "EXC_ARITHMETIC",   "EXC_EMULATION",
    "EXC_SOFTWARE", "EXC_BREAKPOINT", "EXC_SYSCALL",         "EXC_MACH_SYSCALL", "EXC_RPC_ALERT"};

const char* const kArithmeticNames[] = {nullptr,           " EXC_I386_DIV",    " EXC_I386_INTO",
                                        " EXC_I386_NOEXT", " EXC_I386_EXTOVR", " EXC_I386_EXTERR",
                                        " EXC_I386_EMERR", " EXC_I386_BOUND",  " EXC_I386_SSEEXTERR"};

// Indexed by kind. Entry 1 doubles as the answer for a kind past the end, so the bound in
// ExceptionKindText has to follow the length of this table.
const char* const exceptionStrs[] = {
    "no exception",   "unknown exception",        "illegal instruction", "memory access violation",
    "divide by zero", "floating-point exception", "interrupt/break"};

}  // namespace

const char* ExceptionKindText(uint32_t kind) { return kind < 7 ? exceptionStrs[kind] : exceptionStrs[1]; }

const char* ExceptionTypeName(int32_t type) { return type >= 1 && type <= 9 ? kTypeNames[type] : "UNKNOWN EXCEPTION"; }

// Both texts are cut to the caller's size or to a fixed limit, 80 and 256 bytes, whichever is
// smaller; a larger buffer gains nothing.
void FormatExceptionTexts(int32_t type, const int64_t* codes, uint32_t count, char* shortText, size_t shortSize,
                          char* description, size_t descriptionSize) {
  namespace Exceptions = Platform::Exceptions;
  const char* name = ExceptionTypeName(type);
  // Type 1 gives "EXC_BAD_ACCESS (00000001)"; a type outside 1 to 9 keeps its number here, beside
  // "UNKNOWN EXCEPTION".
  String::Format(shortText, shortSize < 80 ? shortSize : 80, "%s (%08x)", name, static_cast<uint32_t>(type));
  const size_t size = descriptionSize < 256 ? descriptionSize : 256;
  String::Copy(description, name, size);
  switch (type) {
    case Exceptions::EXC_BAD_ACCESS:
      // The count is tested before codes is read. With fewer than two codes the description stays
      // the bare type name.
      if (count >= 2) {
        if (codes[0] == Exceptions::KERN_INVALID_ADDRESS) String::Append(description, " KERN_INVALID_ADDRESS", size);
        if (codes[0] == Exceptions::KERN_PROTECTION_FAILURE)
          String::Append(description, " KERN_PROTECTION_FAILURE", size);
        char numbers[64];
        String::Format(numbers, sizeof numbers, " %08llx %08llx", static_cast<unsigned long long>(codes[0]),
                       static_cast<unsigned long long>(codes[1]));
        String::Append(description, numbers, size);
      }
      break;
    case Exceptions::EXC_BAD_INSTRUCTION:
      if (count >= 1 && codes[0] == 1) String::Append(description, " EXC_I386_INVOP", size);
      break;
    case Exceptions::EXC_ARITHMETIC:
      // The range test keeps the index off the null entry 0 and inside the table. The names bring
      // their own leading space: a second code of 1 gives "EXC_ARITHMETIC EXC_I386_DIV".
      if (count >= 2 && codes[1] >= 1 && codes[1] <= 8) String::Append(description, kArithmeticNames[codes[1]], size);
      break;
    default:
      break;
  }
}

}  // namespace Tarnwick::Debug
