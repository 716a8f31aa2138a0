# The installer's build settings: addresses of the services it links to and
# the maker's reverse-domain prefix. The defaults point at this machine
# (names under "localhost" reach the loopback interface), where the
# stand-ins of those services run.
include_guard(GLOBAL)

set(TARNWICK_HELP_HOST "help.localhost" CACHE STRING
  "Host (and port) of the help-link service: error help and learn-more pages")
set(TARNWICK_PATCH_HOST_SUFFIX ".patch.localhost" CACHE STRING
  "What follows the lower-case region in the patch service's host name")
set(TARNWICK_WEB_SITE "http://www.localhost/" CACHE STRING
  "The service's web site, where the licence agreement is read")
# The reverse-domain prefix is the core library's own setting
# (TARNWICK_SEMAPHORE_NAME_PREFIX, "net.vantor" by default).
