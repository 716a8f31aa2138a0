# The LZMA SDK's encoder and decoder, compiled from the C sources that
# Debian's lzma-dev ships under /usr/include/lzma. They are third-party code
# that warns under -Wall -Wextra, so warnings are off for these files only.
# Single-threaded: the SDK's threaded match finder is not shipped.

find_path(LZMA_SDK_DIR NAMES LzmaEnc.c LzmaDec.c LzFind.c
  PATHS /usr/include/lzma NO_DEFAULT_PATH REQUIRED)

set(_lzma_sdk_sources
  ${LZMA_SDK_DIR}/LzmaEnc.c
  ${LZMA_SDK_DIR}/LzmaDec.c
  ${LZMA_SDK_DIR}/LzFind.c)
set_source_files_properties(${_lzma_sdk_sources} PROPERTIES COMPILE_OPTIONS "-w")

add_library(lzma_sdk STATIC ${_lzma_sdk_sources})
target_compile_definitions(lzma_sdk PUBLIC _7ZIP_ST)
# Users include <lzma/LzmaEnc.h> and <lzma/LzmaDec.h>; the folder also holds
# liblzma's unrelated headers, so it is not put on the include path.
