// Tarnwick::StringConversion_* — application text (UTF-8) to the platform's
// native form and back.
//
// Each class is a policy with the same three members, so text-handling code
// is written once against any of them:
//   ToNative(text)                     the native form, alive as long as the
//                                      object (never null: a null text gives
//                                      the empty text);
//   ConvertToApplication(dst, size, native)
//                                      back to UTF-8 into a caller buffer,
//                                      always terminated when size >= 1;
//   Length(native)                     units before the terminator, 0 for null.
// The file layer uses the pass-through: native paths are UTF-8 here; the
// UTF-16 policy serves platforms whose native text is UTF-16.
#pragma once

#include "Tarnwick/Util/Buffer.h"

#include <cstddef>

namespace Tarnwick {

class StringConversion_Passthrough {
 public:
  // A copy of the text: inline for up to 300 bytes with its NUL, else on the
  // heap (freed with the object).
  class ToNative {
   public:
    explicit ToNative(const char* text);
    ~ToNative();
    ToNative(const ToNative&) = delete;
    ToNative& operator=(const ToNative&) = delete;

    const char* c_str() const { return m_text; }
    operator const char*() const { return m_text; }
    // Bytes of the copy, its NUL included.
    size_t size() const { return m_size; }

   private:
    static constexpr size_t kInlineSize = 300;
    size_t m_size;
    char* m_text;
    char m_inline[kInlineSize];
  };

  // `String::Copy`: returns the characters copied.
  static size_t ConvertToApplication(char* destination, size_t size, const char* native);
  static size_t Length(const char* text);
};

class StringConversion_UTF16ToUTF8 {
 public:
  // The UTF-16 form of a UTF-8 text (`Unicode::ConvertUTF8to16`), inline for
  // up to 300 units. A text ending in a cut sequence converts up to it; when
  // the heap is exhausted the form is empty.
  class ToNative {
   public:
    explicit ToNative(const char* text);

    const char16_t* c_str() const { return m_units.Count() ? m_units.Data() : u""; }
    operator const char16_t*() const { return c_str(); }

   private:
    Util::Buffer<300, char16_t> m_units;
  };

  // `Unicode::ConvertUTF16to8` of the whole text into the destination, cut
  // at a character boundary and always terminated when size >= 1. Returns 0
  // when all of it fitted, else the converter's stop result.
  static int ConvertToApplication(char* destination, size_t size, const char16_t* native);
  // Units before the terminating 0; 0 for null.
  static size_t Length(const char16_t* text);
};

}  // namespace Tarnwick
