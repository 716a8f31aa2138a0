// Reading many files of an archive on several threads, in pieces of a
// bounded size, for the commands that extract, verify and print files.
//
// Each file is cut into pieces of whole sectors (about half a MiB); the
// threads take the pieces in order, each through a handle of its own, and
// decode them into buffers of a fixed pool, so a large file is decoded on
// all the threads at once and the memory held is the pool's, whatever the
// sizes of the files. A delta file, which the engine patches whole, is read
// as one piece of its size.
//
// The decoded pieces go to a sink: as they come, each file's pieces in
// order, or every piece in order (the files one after the other). A thread
// that finds the next piece of an order waiting hands it on; while pieces
// wait for an earlier one, the pool runs dry and the threads wait for its
// buffers, so the pool bounds the memory in every order.
//
// Threads: the sink's calls come from the reading threads. Calls for one
// file in an ordered mode never overlap, and each call sees what the calls
// before it did; in `Order::kAny`, `Take` runs on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace KvlRead {

struct FileToRead {
  std::string name;   // inside the archive
  uint64_t size = 0;  // the block entry's file size
  bool whole = false; // read in one piece (a delta file)
};

enum class Order {
  kAny,      // pieces handed over as they are decoded
  kPerFile,  // each file's pieces in order; files side by side
  kAll,      // every piece in order: the files one after the other
};

class PieceSink {
 public:
  virtual ~PieceSink() = default;
  // On the thread that decoded the piece, before its turn comes (so in any
  // order, and on several threads at once): work that needs no order, such
  // as a checksum that combines. Its value reaches `Take` with the piece.
  virtual uint32_t Examine(size_t /*file*/, const uint8_t* /*data*/, uint32_t /*length*/) { return 0; }
  // The bytes [offset, offset + length) of file `file` (every file has at
  // least one piece, of length 0 when it is empty) and what `Examine` said
  // of them. False fails the file: its later pieces are not read and reach
  // no `Take`.
  virtual bool Take(size_t file, uint64_t offset, const uint8_t* data, uint32_t length, uint32_t examined) = 0;
  // Once per file, after its last piece: `whole` when every piece was read
  // and taken.
  virtual void Finish(size_t file, bool whole) = 0;
};

// How a file's reading ended.
struct ReadResult {
  bool whole = false;      // every piece read and taken
  bool readFailed = false; // opening or reading the archive failed
  int32_t error = 0;       // the engine's last error after that failure:
                           // only certain when one thread read
};

// The number of reading threads by default: one per processor, at most 16.
unsigned DefaultThreads();

// Reads the files of the open archive on up to `threads` threads into the
// sink; a result per file.
std::vector<ReadResult> ReadFiles(uint64_t archive, const std::vector<FileToRead>& files, Order order,
                                  PieceSink& sink, unsigned threads);

}  // namespace KvlRead
