// The download statistics: the amounts made local, asked about and
// downloaded, and a ring of 51 (amount, time) samples taken at most every
// 101 ms, from which the download speed is the difference between the
// newest and the oldest sample.
#include "Tarnwick/Streaming.h"

#include "Tarnwick/String.h"
#include "Tarnwick/Time.h"

#include <cstring>

namespace Tarnwick::Streaming {

namespace StreamingX {

bool Statistics::ms_needSpeed = true;

Statistics::Statistics() {
  Clear();
  startTimeMs = Time::Milliseconds();
}

Statistics::~Statistics() { Clear(); }

void Statistics::Clear() {
  makeLocalAmount = isLocalAmount = downloadedAmount = 0;
  startTimeMs = 0;
  std::memset(speeds, 0, sizeof speeds);
  speedIndex = 0;
  callback = nullptr;
  timingActive = false;
}

void Statistics::RunCallback() {
  Statistics& stats = ms_stats;
  if (!stats.timingActive) return;
  if (ms_needSpeed && Time::Milliseconds() - stats.startTimeMs < 5000) return;
  if (!stats.callback) return;
  stats.callback(stats.makeLocalAmount, stats.isLocalAmount, stats.downloadedAmount, GetDownloadSpeed());
}

void Statistics::StartTiming() {
  ms_stats.startTimeMs = Time::Milliseconds();
  AddDownloadedAmount(0);
  ms_stats.timingActive = true;
}

void Statistics::StopTiming(bool reset) {
  Statistics& stats = ms_stats;
  stats.timingActive = false;
  if (!reset) return;
  stats.makeLocalAmount = stats.isLocalAmount = stats.downloadedAmount = 0;
  std::memset(stats.speeds, 0, sizeof stats.speeds);
  stats.speedIndex = 0;
  stats.startTimeMs = Time::Milliseconds();
}

void Statistics::AddMakeLocalStat(int64_t amount) {
  ms_stats.makeLocalAmount += amount;
  RunCallback();
}

void Statistics::AddIsLocalStat(int64_t amount) {
  ms_stats.isLocalAmount += amount;
  RunCallback();
}

void Statistics::AddDownloadedAmount(int64_t amount) {
  Statistics& stats = ms_stats;
  stats.downloadedAmount += amount;
  const uint32_t now = Time::Milliseconds();
  const SpeedSample& current = stats.speeds[stats.speedIndex];
  if (current.timeMs != 0 && now - current.timeMs < 101) return;
  stats.speedIndex = (stats.speedIndex + 1) % kSpeedSamples;
  stats.speeds[stats.speedIndex] = SpeedSample{stats.downloadedAmount, now ? now : 1};
  RunCallback();
}

uint32_t Statistics::GetDownloadSpeed() {
  const Statistics& stats = ms_stats;
  const uint32_t index = stats.speedIndex % kSpeedSamples;
  // The newest sample, at the ring index or before it.
  uint32_t newest = index;
  for (int step = 0; step < kSpeedSamples && stats.speeds[newest].timeMs == 0; ++step) {
    newest = (newest + kSpeedSamples - 1) % kSpeedSamples;
  }
  if (stats.speeds[newest].timeMs == 0) return 0;
  // The oldest: the first sample after the ring index.
  uint32_t oldest = (index + 1) % kSpeedSamples;
  for (int step = 0; step < kSpeedSamples && stats.speeds[oldest].timeMs == 0; ++step) {
    oldest = (oldest + 1) % kSpeedSamples;
  }
  int64_t amount = stats.speeds[newest].downloaded - stats.speeds[oldest].downloaded;
  uint32_t elapsed = stats.speeds[newest].timeMs - stats.speeds[oldest].timeMs;
  if (newest == oldest) {
    // One sample: what came since timing started.
    amount = stats.speeds[newest].downloaded;
    elapsed = stats.speeds[newest].timeMs - stats.startTimeMs;
  }
  if (amount <= 0 || elapsed == 0) return 0;
  return static_cast<uint32_t>(amount / elapsed * 1000);
}

void Statistics::GetDownloadSpeedString(char* buffer, size_t size) {
  String::Format(buffer, size, "b,%d", static_cast<int>(GetDownloadSpeed()));
}

}  // namespace StreamingX

void SetStatisticsCallback(StreamingX::Statistics::Callback callback) {
  StreamingX::Statistics::ms_stats.callback = callback;
}

void SetStatisticsNeedSpeed(bool needSpeed) { StreamingX::Statistics::ms_needSpeed = needSpeed; }

}  // namespace Tarnwick::Streaming
