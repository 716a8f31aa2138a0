// The self-update of the setup program: its download through the streaming
// system and its extraction. This build carries neither, so a newer remote
// build is never acted upon (UpdateHandler.h) and the two steps are never
// reached; were they, the download fails.
#include "BootstrapperLib/Errors/BootstrapperException.h"
#include "BootstrapperLib/Update/UpdateHandler.h"

namespace Bootstrapper {

bool UpdateHandler::CanSelfUpdate() const { return false; }

void UpdateHandler::DownloadNewBootstrapper() { throw new BootstrapperException_T<kErrorDownload>(); }

void UpdateHandler::ExtractNewBootstrapper() { throw new BootstrapperException_T<kErrorDownload>(); }

}  // namespace Bootstrapper
