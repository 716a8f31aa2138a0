// Tarnwick::Hardware — facts about the machine: processor counts, features
// and identification, clock rate, model and manufacturer; and the current
// execution state for the stack walker.
//
// The answers come from the system's named settings. The counts and the
// feature bits are read once, on first use (exactly once even when threads
// race to it), and kept for the life of the process; the texts and the clock
// rate are read on every call. Nothing fails visibly: a count that cannot be
// read has a fallback, a number that cannot be read is 0 and a text buffer
// whose text cannot be read is zero-filled. Text results are cut to the
// buffer's size and always terminated.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tarnwick::Hardware {

// Bits of `GetProcessorFeatures`.
inline constexpr uint32_t kFeatureMMX = 0x2;
inline constexpr uint32_t kFeatureSSE = 0x4;
inline constexpr uint32_t kFeatureSSE2 = 0x10;
inline constexpr uint32_t kFeatureAltiVec = 0x20;
inline constexpr uint32_t kFeatureSSE3 = 0x80;
inline constexpr uint32_t kFeatureSSE4 = 0x100;

struct ProcessorFeatures {
  uint32_t model;  // as displayed: the extended model's nibble above the base model
  uint32_t extModel;
  uint32_t family;  // as displayed: base family plus extended family
  uint32_t extFamily;
  uint32_t stepping;
  uint32_t signature;  // the processor's packed version word
  uint32_t vendor;     // always 1
  uint32_t features;   // `GetProcessorFeatures`
  uint32_t cores;      // `NumCores`
  uint32_t hardwareThreads;  // `NumHWThreads`
  uint32_t packages;         // `NumProcessors`
};

// Physical processor cores; the logical processors when the cores cannot be
// told; at least 1.
uint32_t NumCores();
// Logical processors (hardware threads); at least 1.
uint32_t NumHWThreads();
// Processor packages; 1 when they cannot be told.
uint32_t NumProcessors();

// The `kFeature` bits of the features the processor has.
uint32_t GetProcessorFeatures();
// Always 1.
uint32_t GetProcessorVendor();
// The vendor text ("GenuineIntel", "AuthenticAMD") and the brand text.
void GetProcessorVendorString(char* buffer, size_t size);
void GetProcessorBrandString(char* buffer, size_t size);

// Fills the record from a copy made once; true.
bool ExtendedProcessorFeatures(ProcessorFeatures& features);

// The nominal clock rate in hertz; 0 when it cannot be read.
uint64_t CpuSpeed();

// "Apple Computer, Inc.", cut to the buffer and terminated.
void GetSystemManufacturer(char* buffer, size_t size);
// The machine's model text.
void GetSystemModel(char* buffer, size_t size);

// The code position, frame address and stack address of the calling
// function at the point of the call, where a stack walk can start. Inlined
// into the caller, so the values are the caller's own.
[[gnu::always_inline]] inline void InitState(uintptr_t& code, uintptr_t& frame, uintptr_t& stack) {
#if defined(__x86_64__)
  asm volatile("leaq 0(%%rip), %0" : "=r"(code));
  asm volatile("movq %%rsp, %0" : "=r"(stack));
#elif defined(__aarch64__)
  asm volatile("adr %0, ." : "=r"(code));
  asm volatile("mov %0, sp" : "=r"(stack));
#else
#error "InitState reads this architecture's registers"
#endif
  frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

}  // namespace Tarnwick::Hardware
