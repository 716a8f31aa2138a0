// The loader's image list through dl_iterate_phdr.
#include "System/Debug/Symbols/Images.h"

#include "exceptions/Threads.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace System_StackCrawl {

namespace {

// Answers questions about loaded images by walking the loader's list with dl_iterate_phdr, whose
// callback returns nonzero to stop. `ForEachImage` goes through `VisitImage` and
// `FindImageSegment` through `SearchImage`; both let `Describe` fill the image, build id included.
// Segment numbers count PT_LOAD headers from 0 throughout, and must match the count in
// `ReadElfFunctions`. The segment names and the main path sit in static buffers filled once, so
// pointers to them stay valid.
constexpr uint32_t kSegmentNames = 64;
char g_segmentNames[kSegmentNames][16];
std::once_flag g_segmentNamesOnce;

char g_mainPath[4096];
std::once_flag g_mainPathOnce;

// The build id from the image's notes in memory.
void ReadBuildId(const dl_phdr_info* info, LoadedImage& image) {
  image.buildIdLength = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& program = info->dlpi_phdr[i];
    if (program.p_type != PT_NOTE) continue;
    uint64_t at = info->dlpi_addr + program.p_vaddr;
    const uint64_t end = at + program.p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) note;
      if (!Platform::Exceptions::ReadMemory(at, &note, sizeof note)) break;
      const uint64_t name = at + sizeof note;
      // Name and descriptor are each padded to 4 bytes. A build id note with a 4-byte name and a
      // 20-byte descriptor takes 12 + 4 + 20 = 36 bytes; a 5-byte name would take 8.
      const uint64_t descriptor = name + ((note.n_namesz + 3) & ~3u);
      const uint64_t next = descriptor + ((note.n_descsz + 3) & ~3u);
      // Stops at a note that runs past the segment or does not move forward, which could loop
      // forever.
      if (next > end || next <= at) break;
      char owner[4];
      // The four bytes are "GNU" and its terminator.
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && Platform::Exceptions::ReadMemory(name, owner, 4) &&
          std::memcmp(owner, "GNU", 4) == 0) {
        // A longer id is cut to the 20 bytes of the field. The length is set only after the bytes
        // were read, so a failed read counts as no id.
        const uint32_t length = note.n_descsz < sizeof image.buildId ? note.n_descsz : sizeof image.buildId;
        if (Platform::Exceptions::ReadMemory(descriptor, image.buildId, length)) image.buildIdLength = length;
        return;
      }
      at = next;
    }
  }
}

void Describe(const dl_phdr_info* info, size_t index, LoadedImage& image) {
  std::memset(&image, 0, sizeof image);
  // The loader lists the main program first and with an empty name, hence the special case for
  // index 0. The path is not copied.
  image.path = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : (index == 0 ? MainProgramPath() : "");
  image.bias = info->dlpi_addr;
  image.index = static_cast<uint32_t>(index);
  image.programHeaders = info->dlpi_phdr;
  image.programHeaderCount = info->dlpi_phnum;
  bool haveBase = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& program = info->dlpi_phdr[i];
    if (program.p_type != PT_LOAD) continue;
    const uint64_t start = info->dlpi_addr + program.p_vaddr;
    if (!haveBase) {
      // Taking the file offset away from the first load segment gives the place of file offset 0,
      // where the ELF header is: start 0x401000 with offset 0x1000 gives 0x400000.
      image.base = start - program.p_offset;
      haveBase = true;
    }
    // Later executable segments overwrite earlier ones; without any, the value stays 0.
    if (program.p_flags & PF_X) image.codeEnd = start + program.p_memsz;
  }
  ReadBuildId(info, image);
}

struct Walk {
  bool (*callback)(const LoadedImage&, void*);
  void* context;
  size_t index;
};

int VisitImage(dl_phdr_info* info, size_t, void* data) {
  auto* walk = static_cast<Walk*>(data);
  LoadedImage image;
  Describe(info, walk->index++, image);
  // The meanings are opposite: the callback returns true to go on, the loader's walk goes on at 0.
  // The image is a local, so a callback that needs it later must copy it.
  return walk->callback(image, walk->context) ? 0 : 1;
}

// `image` and `segment` point at the caller's objects and are written only on a hit.
struct Search {
  uint64_t address;
  bool found;
  size_t index;
  LoadedImage* image;
  ImageSegment* segment;
};

int SearchImage(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  const size_t index = search->index++;
  uint32_t loads = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& program = info->dlpi_phdr[i];
    if (program.p_type != PT_LOAD) continue;
    const uint64_t start = info->dlpi_addr + program.p_vaddr;
    // Subtracting avoids overflow in start + size. For start 0x1000 and size 0x200, 0x11FF is
    // inside and 0x1200 is not.
    if (search->address >= start && search->address - start < program.p_memsz) {
      Describe(info, index, *search->image);
      *search->segment = ImageSegment{start, program.p_memsz, loads};
      search->found = true;
      return 1;
    }
    ++loads;
  }
  return 0;
}

}  // namespace

const char* MainProgramPath() {
  std::call_once(g_mainPathOnce, [] {
    // readlink writes no terminator, so one byte is kept for it. A failure leaves an empty path,
    // and it is not tried again.
    const ssize_t length = ::readlink("/proc/self/exe", g_mainPath, sizeof g_mainPath - 1);
    g_mainPath[length > 0 ? length : 0] = '\0';
  });
  return g_mainPath;
}

void ForEachImage(bool (*callback)(const LoadedImage& image, void* context), void* context) {
  Walk walk{callback, context, 0};
  dl_iterate_phdr(VisitImage, &walk);
}

bool FindImageSegment(uint64_t address, LoadedImage& image, ImageSegment& segment) {
  Search search{address, false, 0, &image, &segment};
  dl_iterate_phdr(SearchImage, &search);
  return search.found;
}

// Works from the program headers in `image`, without a new walk, so the image must still be
// loaded.
uint64_t SegmentStart(const LoadedImage& image, uint32_t index) {
  const auto* programs = static_cast<const ElfW(Phdr)*>(image.programHeaders);
  uint32_t loads = 0;
  for (uint32_t i = 0; programs && i < image.programHeaderCount; ++i) {
    if (programs[i].p_type != PT_LOAD) continue;
    if (loads++ == index) return image.bias + programs[i].p_vaddr;
  }
  return 0;
}

const char* SegmentName(uint32_t index) {
  std::call_once(g_segmentNamesOnce, [] {
    for (uint32_t i = 0; i < kSegmentNames; ++i) std::snprintf(g_segmentNames[i], 16, "LOAD%u", i);
  });
  return index < kSegmentNames ? g_segmentNames[index] : "";
}

int32_t SegmentIndex(const char* name) {
  if (!name || std::strncmp(name, "LOAD", 4) != 0 || !name[4]) return -1;
  int32_t index = 0;
  for (const char* c = name + 4; *c; ++c) {
    // The limit keeps the number from overflowing: "LOAD12" goes 1, 12, while a further digit
    // after a value above 1000 gives -1. Results can exceed the 64 names that `SegmentName` knows.
    if (*c < '0' || *c > '9' || index > 1000) return -1;
    index = index * 10 + (*c - '0');
  }
  return index;
}

}  // namespace System_StackCrawl
