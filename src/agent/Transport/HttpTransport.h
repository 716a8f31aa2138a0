// The HTTP transport's attempt rule, apart so it can be checked by itself.
#pragma once

#include <curl/curl.h>

namespace Transport::detail {

// The most attempts one request makes.
inline constexpr int kHttpAttempts = 3;

// Whether an attempt that ended with `result`, having sent `requestBytes`
// of its request, may be made again: only when it failed and nothing of the
// request went out (the connection was never made), so no request is ever
// delivered twice.
bool MayRetry(CURLcode result, long requestBytes);

}  // namespace Transport::detail
