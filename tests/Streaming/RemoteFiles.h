// What the streaming suites put on the scripted server and check against
// it: remote files in their layouts, the manifest that names them, and an
// independent model of the ranges a sequence of reads must request.
//
// Layouts. A plain file is stored as it is. The MD5-record layout with block
// size m and split size s is built here byte by byte from the description
// of the format (records of 32 hexadecimal digits and up to m bytes, parts
// "<name>.<k>" of s + s / m × 32 bytes), not by the code under test, so the
// two cannot agree on one mistake.
//
// The model knows only chunks: a read serves present chunks locally; an
// absent chunk that the read starts inside of, or that the read does not
// cover whole, is fetched alone; absent chunks the read covers whole are
// fetched as one run. Each fetched logical range becomes the physical
// ranges of the layout, in order.
#pragma once

#include "Httpd.h"
#include "Support/Files.h"

#include "Tarnwick/Util/Digest.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace StreamingTest {

constexpr int64_t kChunk = 16384;

// A layout of a remote file: md5Size 0 for a plain file.
struct Layout {
  const char* name;
  int32_t md5Size;
  int32_t splitSize;
};
inline constexpr Layout kPlain{"plain", 0, 0};
inline constexpr Layout kRecords16k{"records16k", 16384, 65536};
inline constexpr Layout kRecords4k{"records4k", 4096, 16384};

// Deterministic bytes of a source file.
inline std::string SourceBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

inline std::string HexDigest(const char* data, size_t size) {
  Tarnwick::Util::Digest<16> digest;
  Tarnwick::Util::MD5::Hash(digest, data, static_cast<uint32_t>(size));
  char text[33];
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest.bytes[i]);
  return text;
}

// The physical form of a file in the MD5-record layout.
inline std::string Records(const std::string& data, int32_t md5Size) {
  std::string out;
  for (size_t at = 0; at < data.size(); at += static_cast<size_t>(md5Size)) {
    const size_t n = std::min(data.size() - at, static_cast<size_t>(md5Size));
    out += HexDigest(data.data() + at, n);
    out.append(data, at, n);
  }
  return out;
}

inline int64_t PartSize(const Layout& layout) {
  return layout.splitSize + int64_t{layout.splitSize} / layout.md5Size * 32;
}

// One request as the server saw it: path and inclusive byte range.
struct Fetch {
  std::string path;
  int64_t first;
  int64_t last;
  bool operator==(const Fetch&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Fetch& fetch) {
  return out << fetch.path << " " << fetch.first << "-" << fetch.last;
}

// The remote files of a test, under a folder of the test's, served by path.
class RemoteFiles {
 public:
  explicit RemoteFiles(Standin::Httpd::ServerProcess& server) : server_(server) {}

  // Lays the file out and scripts the server to serve it; the URL path
  // (under "/files/") of the plain file, or the stem of the part files.
  std::string Add(const std::string& name, const std::string& data, const Layout& layout) {
    const std::string urlPath = "/files/" + name;
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(folder_ / name).parent_path(), ignored);
    std::map<std::string, std::vector<Standin::Httpd::Reply>> script;
    if (layout.md5Size == 0) {
      const std::string file = folder_ / name;
      TestSupport::WriteFile(file, data);
      script[urlPath] = {Standin::Httpd::Reply{.file = file}};
    } else {
      const std::string physical = Records(data, layout.md5Size);
      const int64_t part = PartSize(layout);
      for (int64_t k = 0; k * part < static_cast<int64_t>(physical.size()); ++k) {
        const std::string file = folder_ / (name + "." + std::to_string(k));
        TestSupport::WriteFile(file, physical.substr(static_cast<size_t>(k * part), static_cast<size_t>(part)));
        script[urlPath + "." + std::to_string(k)] = {Standin::Httpd::Reply{.file = file}};
      }
    }
    files_[name] = {data, layout};
    server_.Script(script);
    return urlPath;
  }

  // The on-disk file behind a URL path (a part file for a layout with parts).
  std::string FileOf(const std::string& urlPath) const {
    return folder_ / urlPath.substr(std::string("/files/").size());
  }

  // The physical ranges of a fetch of logical bytes [first, end) of a file.
  std::vector<Fetch> PhysicalRanges(const std::string& name, int64_t first, int64_t end) const {
    const auto& [data, layout] = files_.at(name);
    const std::string urlPath = "/files/" + name;
    if (layout.md5Size == 0) return {{urlPath, first, end - 1}};
    const int64_t m = layout.md5Size;
    const int64_t size = static_cast<int64_t>(data.size());
    const int64_t lastByte = std::min((end - 1) / m * m + m - 1, size - 1);
    const int64_t physicalFirst = first / m * (m + 32);
    const int64_t physicalLast = lastByte + (lastByte / m + 1) * 32;
    const int64_t part = PartSize(layout);
    std::vector<Fetch> ranges;
    for (int64_t k = physicalFirst / part; k <= physicalLast / part; ++k) {
      ranges.push_back({urlPath + "." + std::to_string(k), std::max(physicalFirst, k * part) - k * part,
                        std::min(physicalLast, k * part + part - 1) - k * part});
    }
    return ranges;
  }

  const std::string& Folder() const { return folder_.path(); }

 private:
  Standin::Httpd::ServerProcess& server_;
  TestSupport::TempDir folder_;
  std::map<std::string, std::pair<std::string, Layout>> files_;
};

// The model of which chunks of one file are local.
class ChunkModel {
 public:
  explicit ChunkModel(int64_t size) : size_(size), present_(static_cast<size_t>((size + kChunk - 1) / kChunk)) {}

  // The logical ranges [first, end) a read of [offset, offset + count)
  // fetches, in order; they are local afterwards.
  std::vector<std::pair<int64_t, int64_t>> Read(int64_t offset, int64_t count) {
    std::vector<std::pair<int64_t, int64_t>> fetched;
    const int64_t end = std::min(offset + count, size_);
    for (int64_t at = offset; at < end;) {
      int64_t chunk = at / kChunk;
      if (present_[static_cast<size_t>(chunk)]) {
        at = std::min((chunk + 1) * kChunk, end);
        continue;
      }
      const bool whole = at % kChunk == 0 && end - at >= kChunk;
      if (!whole) {
        present_[static_cast<size_t>(chunk)] = true;
        fetched.emplace_back(chunk * kChunk, std::min((chunk + 1) * kChunk, size_));
        at = std::min((chunk + 1) * kChunk, end);
        continue;
      }
      const int64_t firstChunk = chunk;
      while ((chunk + 1) * kChunk <= end && !present_[static_cast<size_t>(chunk)]) present_[static_cast<size_t>(chunk++)] = true;
      fetched.emplace_back(firstChunk * kChunk, chunk * kChunk);
      at = chunk * kChunk;
    }
    return fetched;
  }

  void SetPresent(int64_t chunk) { present_[static_cast<size_t>(chunk)] = true; }

 private:
  int64_t size_;
  std::vector<bool> present_;
};

// The requests the server got from sequence number `from` on, as fetches.
inline std::vector<Fetch> FetchesSince(const Standin::Httpd::ServerProcess& server, uint64_t from) {
  std::vector<Fetch> fetches;
  for (const Standin::Httpd::Request& request : server.Journal(from)) {
    int64_t first = -1, last = -1;
    request.Range(first, last);
    fetches.push_back({request.Path(), first, last});
  }
  return fetches;
}

// A manifest text: one server, one server path "/files/", a transport per
// layout with records, and the files.
class ManifestText {
 public:
  explicit ManifestText(const std::string& serverUrl) {
    text_ = "version=2\r\nserver=main\r\n\tlocation=" + serverUrl + "\r\n\tmaxretry=3\r\n";
    text_ += "serverpath=files\r\n\tpath=/files/\r\n";
  }

  ManifestText& File(const std::string& id, const std::string& name, int64_t size, const Layout& layout,
                     int32_t version = 1) {
    files_ += "file=" + id + "\r\n\tname=" + name + "\r\n\tsize=" + std::to_string(size) +
              "\r\n\tfileversion=" + std::to_string(version) + "\r\n\tpath=files\r\n";
    if (layout.md5Size) {
      const std::string transport = layout.name;
      files_ += "\ttransportitem=" + transport + "\r\n";
      if (transports_.insert(transport).second) {
        text_ += "transport=" + transport + "\r\n\tmd5size=" + std::to_string(layout.md5Size) +
                 "\r\n\tsplitsize=" + std::to_string(layout.splitSize) + "\r\n";
      }
    }
    return *this;
  }

  ManifestText& Line(const std::string& line) {
    files_ += line + "\r\n";
    return *this;
  }

  std::string Text() const { return text_ + files_; }

 private:
  std::string text_;
  std::string files_;
  std::set<std::string> transports_;
};

}  // namespace StreamingTest
