// The SHA-1 block transforms behind Tarnwick::Util::SHA1, for the tests that
// check them against each other and the benchmarks that measure each.
//
// A transform compresses `blocks` consecutive 64-byte blocks into the five
// state words. The process uses the one `ChooseTransform` picks from the
// processor (its SHA extensions, else on x86 the vector schedule, with AVX
// and BMI2 where present, else the scalar rounds), unless `SHA1UseTransform` set another.
#pragma once

#include <cstddef>
#include <cstdint>

namespace System_Util {

using SHA1BlockTransform = void (*)(uint32_t* state, const uint8_t* data, size_t blocks);

void SHA1TransformScalar(uint32_t* state, const uint8_t* data, size_t blocks);
// The transform in use.
void SHA1TransformChosen(uint32_t* state, const uint8_t* data, size_t blocks);
// Each of the others, null where the processor lacks what it needs.
SHA1BlockTransform SHA1TransformSHANI();
SHA1BlockTransform SHA1TransformVectorSchedule();     // SSE2
SHA1BlockTransform SHA1TransformVectorScheduleAVX();  // AVX and BMI2
// Makes every SHA-1 of the process use `transform` (null: the processor's
// choice again). Only for a test or benchmark, before it hashes.
void SHA1UseTransform(SHA1BlockTransform transform);

}  // namespace System_Util
