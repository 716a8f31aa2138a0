// The patch-service configuration: one query and its answers, split.
#include "PoDConfig/PoDConfig.h"

#include <cctype>

#ifndef TARNWICK_PATCH_HOST_SUFFIX
#error "TARNWICK_PATCH_HOST_SUFFIX is set by the build"
#endif

namespace PoD {

Tarnwick::string PatchServiceURL(const char* region) {
  Tarnwick::string host(region ? region : "");
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "http://" + host + TARNWICK_PATCH_HOST_SUFFIX ":1119/patch";
}

// Appends to the pieces without clearing them. Spaces are skipped only at the start of a piece,
// and empty pieces are kept: "a; b;;c" gives "a", "b", "" and "c". An empty line gives one empty
// piece, and a final ";" adds another.
void SplitPatchInfo(const Tarnwick::string& line, std::vector<Tarnwick::string>& pieces) {
  const char* text = line.c_str();
  while (*text == ' ') ++text;
  for (;;) {
    const char* end = Tarnwick::String::Find(text, ';');
    if (!end) {
      pieces.emplace_back(text);
      return;
    }
    pieces.emplace_back(text, static_cast<size_t>(end - text));
    text = end + 1;
    while (*text == ' ') ++text;
  }
}

struct PoDConfig::Internal {
  // Borrowed, never deleted here, so it must outlive the configuration. It may be null, which
  // InitConfig and GetLastDownloadError check for.
  Version::Versioner* versioner;
  // Ordered as components are: by the two codes alone.
  std::map<Version::Component, std::vector<Tarnwick::string>> pieces;
};

PoDConfig::PoDConfig(Version::Versioner* versioner, const Version::FourCC& /*product*/)
    : m_internal(std::make_unique<Internal>(Internal{versioner, {}})) {}

// Defined here because the owning pointer can only destroy Internal where that type is complete.
PoDConfig::~PoDConfig() = default;

bool PoDConfig::InitConfig(const std::vector<Version::Component>& components, const Tarnwick::string& url,
                           const Version::LogHook& log) {
  // Old answers go before anything can fail, so a failed query leaves none behind. Pointers handed
  // out earlier by GetVersionInfo become invalid at this point.
  m_internal->pieces.clear();
  if (!m_internal->versioner) return false;
  Version::Reply reply;
  if (!m_internal->versioner->Report(url, components, reply, log)) return false;
  for (const auto& [component, line] : reply) SplitPatchInfo(line, m_internal->pieces[component]);
  return true;
}

const std::vector<Tarnwick::string>* PoDConfig::GetVersionInfo(const Version::FourCC& product,
                                                               const Version::FourCC& name,
                                                               const char* /*location*/) const {
  // The two empty fields do not affect the search, since the map orders components by product and
  // name alone.
  const auto found = m_internal->pieces.find(Version::Component(product, name, {}, {}));
  return found == m_internal->pieces.end() ? nullptr : &found->second;
}

bool PoDConfig::GetVersionInfo(const Version::FourCC& product, const Version::FourCC& name, const char* location,
                               std::vector<Tarnwick::string>& pieces) const {
  const std::vector<Tarnwick::string>* found = GetVersionInfo(product, name, location);
  if (!found) return false;
  // Replaces the caller's content; when nothing is found the vector is left untouched.
  pieces = *found;
  return true;
}

bool PoDConfig::HasPatch(const Version::FourCC& product, const Version::FourCC& name,
                         std::vector<Tarnwick::string>* pieces) const {
  for (const auto& [component, found] : m_internal->pieces) {
    if (component.product != product || component.name != name) continue;
    // Unlike GetVersionInfo, this puts the pieces in front of what the caller's vector already
    // holds. A null vector makes the call a plain test for presence.
    if (pieces) pieces->insert(pieces->begin(), found.begin(), found.end());
    return true;
  }
  return false;
}

int32_t PoDConfig::GetLastDownloadError() const {
  // Without a versioner InitConfig fails while this still returns 0, so 0 alone does not mean that
  // the query succeeded.
  return m_internal->versioner ? m_internal->versioner->GetLastDownloadError() : 0;
}

}  // namespace PoD
