# The installer's build settings: the addresses of the help links and of the
# service's web site. The defaults point at this machine
# (names under "localhost" reach the loopback interface), where the
# stand-ins of those services run.
include_guard(GLOBAL)

set(TARNWICK_HELP_HOST "help.localhost" CACHE STRING
  "Host (and port) of the help-link service: error help and learn-more pages")
set(TARNWICK_WEB_SITE "http://www.localhost/" CACHE STRING
  "The service's web site, where the licence agreement is read")
# The patch service's host suffix is the patch-service configuration's
# setting (TARNWICK_PATCH_HOST_SUFFIX, Shared/PoDConfig), the reverse-domain
# prefix the core library's (TARNWICK_SEMAPHORE_NAME_PREFIX, "net.vantor").
