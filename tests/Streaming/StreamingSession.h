// A streaming session of a test: the scripted server as a process, the
// remote files it serves, a base folder for the local copies, and streaming
// started over a manifest written there. Streaming is stopped at the end of
// every test, whatever it did.
#pragma once

#include "RemoteFiles.h"

#include "Httpd.h"
#include "Support/Files.h"
#include "Support/Waiting.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Storage.h"
#include "Tarnwick/Streaming.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace StreamingTest {

class StreamingSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start());
    remote = std::make_unique<RemoteFiles>(server);
    ASSERT_FALSE(base.path().empty());
  }

  void TearDown() override {
    Tarnwick::Streaming::ShutdownStreaming();
    Tarnwick::Streaming::SetTransportHTTPTimeOut(10000);
  }

  // Writes the manifest into the base folder and starts streaming over it.
  bool Start(const std::string& manifest) {
    manifestPath = base / "manifest.txt";
    TestSupport::WriteFile(manifestPath, manifest);
    return Tarnwick::Streaming::InitializeStreaming(manifestPath.c_str(), base.path().c_str(), nullptr, nullptr);
  }

  void Restart() {
    Tarnwick::Streaming::ShutdownStreaming();
    ASSERT_TRUE(
        Tarnwick::Streaming::InitializeStreaming(manifestPath.c_str(), base.path().c_str(), nullptr, nullptr));
  }

  std::string LocalPath(const std::string& name) const { return base / name; }

  // The next journal entry's sequence number.
  uint64_t JournalEnd() const { return server.Journal().size() + 1; }

  // Until every queued write has reached the partial files.
  static bool WritesDone() {
    return TestSupport::Eventually([] { return Tarnwick::Storage::g_StorageSystem.ChunksInUse() == 0; });
  }

  // Reads through the file stack; the bytes, or "" when the read failed.
  static std::string ReadAt(Tarnwick::File::StreamRecord* record, int64_t offset, int32_t count) {
    std::string bytes(static_cast<size_t>(count), '\0');
    int32_t got = count;
    if (!Tarnwick::File::Read(record, bytes.data(), offset, &got)) return {};
    bytes.resize(static_cast<size_t>(got));
    return bytes;
  }

  Standin::Httpd::ServerProcess server;
  std::unique_ptr<RemoteFiles> remote;
  TestSupport::TempDir base;
  std::string manifestPath;
};

}  // namespace StreamingTest
