// Bootstrapper::Versioner — the installer's question to the patch service:
// the newest build of the setup program with the address of its file
// manifest, and the desktop client's install information.
//
// One query asks about three components: the agent's download component
// ("Agnt" "cdn"), the installer's own ("VKS" + R, B or T, "Mac") and the
// client's ("VCLT" "blob"), each at version "1". The service answers each
// with a line of text split into pieces (PoD::PoDConfig): the installer's
// piece 0 is the manifest address and piece 3 the build; the client's piece
// 0 is the product text handed to the agent and pieces 1 and 3, joined as
// a path, the instructions path used to look for a client the agent does
// not know.
//
// Failures are classed by the query's last status: 3, 6, 10 and an answer
// that is no reply (Version::Versioner::k_statusBadReply) are the server's
// (error 3); 1, 2, 7 and 8, or a query that failed otherwise, the
// connection's (error 2). The query's log lines go to the installer log,
// its "--" lines becoming analytics events there.
//
// Lifetime and threads: made on the stack for one query, on the worker. It
// runs on the version library's process-wide Versioner, whose retry policy
// bounds the query (ten attempts of up to 60 s by default).
#pragma once

#include "PoDConfig/PoDConfig.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Bootstrapper {

class UtilManager;

// The desktop client's install information.
struct ClientInfo {
  std::string product;           // handed to the agent with the instructions
  std::string instructionsPath;  // where a client the agent does not know is looked for
  bool valid = false;            // both parts of the path were answered
};

class Versioner {
 public:
  explicit Versioner(const std::string& patchURL);
  ~Versioner();
  Versioner(const Versioner&) = delete;
  Versioner& operator=(const Versioner&) = delete;

  // Runs the query (logged to the utility manager, which may be null);
  // true when it succeeded.
  bool query(UtilManager* log);
  // Runs the query and reads the installer's component: the manifest
  // address (piece 0) and the build (piece 3, decimal) replace the values
  // given when the answer has them. Throws error 3 for the server's
  // failures and error 2 for the connection's.
  void GetRemoteVersion(std::string& manifestURL, int32_t& build, UtilManager* log);
  // Reads the client's component of the last answer; `info` stays as it
  // was when the answer has none. Never throws.
  void GetClientInfo(ClientInfo& info) const;

  bool serverErrorOccurred() const;
  bool connectionErrorOccurred() const;
  bool errorOccurred() const { return serverErrorOccurred() || connectionErrorOccurred(); }
  int32_t GetLastDownloadError() const;

 private:
  std::string m_patchURL;
  PoD::PoDConfig m_configuration;
};

// The piece of the index into `text`; false when there are no pieces or the
// index lies past them.
bool GetString(std::string& text, const std::vector<Tarnwick::string>* pieces, size_t index);

}  // namespace Bootstrapper
