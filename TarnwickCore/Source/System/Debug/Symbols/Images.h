// The images loaded into the process, as the dynamic loader lists them:
// each one's path (the main program by its own path), the address of its
// header, the end of its code, its load segments and its build id.
//
// The loader's list is read under the loader's own lock for each query;
// paths stay valid while the image is loaded. Nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace System_StackCrawl {

struct LoadedImage {
  const char* path;  // "" for an image without a file
  uint64_t base;     // its ELF header in memory
  uint64_t codeEnd;  // one past its last executable load segment
  uint64_t bias;     // what was added to its addresses
  uint8_t buildId[20];
  uint32_t buildIdLength;      // 0 when it has none
  uint32_t index;              // in the loader's order
  const void* programHeaders;  // the loader's copy, valid while the image is loaded
  uint32_t programHeaderCount;
};

struct ImageSegment {
  uint64_t start;
  uint64_t size;
  uint32_t index;  // among the image's load segments
};

// Calls back for every image in the loader's order until it returns false.
void ForEachImage(bool (*callback)(const LoadedImage& image, void* context), void* context);
// The image and load segment that hold the address; false when none does.
bool FindImageSegment(uint64_t address, LoadedImage& image, ImageSegment& segment);
// Where the image's load segment number `index` starts; 0 when it has none.
uint64_t SegmentStart(const LoadedImage& image, uint32_t index);
// The name a load segment goes by: "LOAD0" to "LOAD63" (16 characters).
const char* SegmentName(uint32_t index);
// The index of a segment of that name; -1 for another name.
int32_t SegmentIndex(const char* name);
// The main program's path (links resolved).
const char* MainProgramPath();

}  // namespace System_StackCrawl
