// Bootstrapper::Analytics — the setup program's identity in its events.
//
// One process-wide `ApplicationInfo` goes with every event. It starts
// default, so not valid: events emitted then reach the "BI" collector only,
// with the unset session id. The session-hash stage fills it from the
// installer's `Identity` (version, locale, region, then the session id and
// the IGR flag); setting the IGR paths updates the session id and the IGR
// flag again.
//
// Threads: written by the setup worker and copied by events on any thread;
// every access is under one lock, so an event never sees half a change.
#pragma once

#include "Analytics/ApplicationInfo.h"
#include "Analytics/Field.h"

#include <cstdint>
#include <string>

namespace Bootstrapper::Analytics {

// What the installer knows of itself, as the locator and the version
// library give it.
struct Identity {
  std::string version;      // the running program's four-part version text
  std::string locale;       // four letters, such as "enUS"
  std::string region;       // the locale's default region, such as "US"
  std::string sessionHash;  // the session, an unsigned decimal number
  bool igr = false;         // run from inside a game's install
};

// Sizes 0 by 0, the seed, the unset session id; with an identity also the
// version, locale and region, then `UpdateApplicationInfo`. Without one the
// version, locale and region stay as they were.
void InitializeApplicationInfo(const Identity* identity);
// The session id (the hash read as an unsigned decimal 64-bit number; any
// other text gives all 64 bits set) and the IGR flag. Nothing without an
// identity.
void UpdateApplicationInfo(const Identity* identity);
vdk::analytics::ApplicationInfo GetApplicationInfo();

// "custom_variables": slot 3, "BootstrapperVersion", scope 2, the version.
vdk::analytics::FieldTupleList GetGACustomVariables();
// "timestamp": wall-clock microseconds since 1970-01-01 00:00 UTC, now.
vdk::analytics::Field<uint64_t> GetMicrosecondsSinceEpoch();
// The FNV-1a 64 hash of "seedBase", computed once.
uint64_t GetRandomNumberSeed();

// The session id a hash text stands for.
uint64_t SessionIdFromHash(const std::string& sessionHash);

}  // namespace Bootstrapper::Analytics
