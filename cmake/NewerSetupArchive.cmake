# The setup archive of a newer build of the setup program, as a download
# server offers it to the self-update.
#
# tarnwick_newer_setup_archive(<target> BUNDLE <bundle target> NAME <Name>
#                              VERSION <a.b.c.d> [KEY <private key PEM>])
# Lays out a tree holding the bundle of <bundle target> as "<Name>.app"
# with the version of its information dictionary raised to VERSION, makes
# "<target>.kvl" of it in this build folder with the kvl tool and signs it
# with KEY (by default the build's development private key, so the
# engine's check with the build's public key accepts it). The target's
# property ARCHIVE_FILE names the archive.
include_guard(GLOBAL)

function(tarnwick_newer_setup_archive target)
  cmake_parse_arguments(A "" "BUNDLE;NAME;VERSION;KEY" "" ${ARGN})
  set(key "${A_KEY}")
  if(NOT key)
    get_property(key GLOBAL PROPERTY TARNWICK_ARCHIVE_DEV_PRIVATE_KEY)
  endif()
  if(NOT key)
    message(STATUS "${target}: no private key to sign the newer setup archive with (TARNWICK_ARCHIVE_PUBLIC_KEY is set); not made")
    return()
  endif()
  set(tree "${CMAKE_CURRENT_BINARY_DIR}/${target}.tree")
  set(archive "${CMAKE_CURRENT_BINARY_DIR}/${target}.kvl")
  add_custom_command(
    OUTPUT "${archive}"
    COMMAND ${CMAKE_COMMAND} "-DBUNDLE=$<TARGET_PROPERTY:${A_BUNDLE},BUNDLE_FOLDER>" "-DNAME=${A_NAME}"
            "-DVERSION=${A_VERSION}" "-DTREE=${tree}" -P "${PROJECT_SOURCE_DIR}/cmake/LayOutNewerSetup.cmake"
    COMMAND ${CMAKE_COMMAND} -E rm -f "${archive}" "${archive}.writeCacheBackup"
    COMMAND kvl create "${archive}" "${tree}"
    COMMAND kvl sign "${archive}" "${key}"
    DEPENDS kvl ${A_BUNDLE} "${PROJECT_SOURCE_DIR}/cmake/LayOutNewerSetup.cmake"
    COMMENT "Making the signed setup archive of build ${A_VERSION} (${target}.kvl)"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${archive}")
  set_property(TARGET ${target} PROPERTY ARCHIVE_FILE "${archive}")
endfunction()
