// PoD::PoDConfig — one question to the patch service about a set of
// components, and its answers split into their pieces.
//
// The service answers each component with one line of text whose fields
// are separated by semicolons ("http://host/manifest; 42;;1234"). The
// configuration runs the query through a `Version::Versioner` and keeps,
// per component, the pieces of that line in order: blanks at the start of
// the line and after each ";" are dropped, blanks before a ";" stay, and
// every piece is kept, empty ones included, so an empty line is one empty
// piece and a line ending in ";" ends with an empty piece. Lookups go by the
// two codes of a component; its location plays no part.
//
// The Versioner is not owned and must outlive the configuration. One thread
// creates, fills and reads a configuration; nothing here throws.
#pragma once

#include "Version/Component.h"
#include "Version/FourCC.h"
#include "Version/Versioner.h"

#include "Tarnwick/String.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace PoD {

// The address of the patch service of a region: "http://<region><suffix>:1119/patch"
// with the region in lower case ("eu"), the suffix being the build's
// patch-service host suffix (by default the local stand-in's name).
Tarnwick::string PatchServiceURL(const char* region);

// The pieces of one answer line (see the top of this file), appended to
// `pieces`; the line counts up to its first NUL.
void SplitPatchInfo(const Tarnwick::string& line, std::vector<Tarnwick::string>& pieces);

class PoDConfig {
 public:
  // The product code is accepted for the callers' sake and not kept.
  PoDConfig(Version::Versioner* versioner, const Version::FourCC& product);
  ~PoDConfig();
  PoDConfig(const PoDConfig&) = delete;
  PoDConfig& operator=(const PoDConfig&) = delete;

  // Empties the answers, runs the query (`Versioner::Report`) and splits
  // each answer. False, with no answers kept, when the query failed.
  bool InitConfig(const std::vector<Version::Component>& components, const Tarnwick::string& url,
                  const Version::LogHook& log);

  // The pieces of the component of those codes, or null when it has none.
  // The pointer lives until the next `InitConfig` or the destruction.
  const std::vector<Tarnwick::string>* GetVersionInfo(const Version::FourCC& product, const Version::FourCC& name,
                                                      const char* location) const;
  // A copy of the pieces into `pieces` (replacing what it held); false, with
  // `pieces` untouched, when there are none.
  bool GetVersionInfo(const Version::FourCC& product, const Version::FourCC& name, const char* location,
                      std::vector<Tarnwick::string>& pieces) const;
  // Whether the component has pieces; when `pieces` is given they are put in
  // front of what it holds.
  bool HasPatch(const Version::FourCC& product, const Version::FourCC& name,
                std::vector<Tarnwick::string>* pieces) const;
  // False always.
  bool IsVersionInfoValid() const { return false; }
  // The Versioner's last download status (Version/Versioner.h).
  int32_t GetLastDownloadError() const;

 private:
  struct Internal;
  std::unique_ptr<Internal> m_internal;
};

}  // namespace PoD
