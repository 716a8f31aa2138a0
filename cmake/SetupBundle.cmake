# The setup application bundle.
#
# tarnwick_setup_bundle(<target>)
# Lays an executable target out as the setup application, named as the
# personality names it ("Emberfall Beta Setup.app": the setting
# TARNWICK_SETUP_APPLICATION_NAME), with its version and identifier, and
# puts the setup archive (resources/setup, the target setup_archive) into
# its Contents/Resources as "SetupOSX.kvl". Whatever program the target
# builds becomes the bundle's executable: the window application, or
# setup-cli's headless form.
include_guard(GLOBAL)
include(TarnwickBuild)

set(TARNWICK_SETUP_APPLICATION_NAME "Emberfall Beta Setup" CACHE STRING
  "The setup application's name, as the product personality gives it")
set(TARNWICK_SETUP_VERSION "1.0.0.100" CACHE STRING "The setup application's four-part version")
set(TARNWICK_SETUP_IDENTIFIER "net.vantor.emberfall.setup" CACHE STRING "The setup application's bundle identifier")

function(tarnwick_setup_bundle target)
  tarnwick_bundle(${target} NAME "${TARNWICK_SETUP_APPLICATION_NAME}" VERSION "${TARNWICK_SETUP_VERSION}"
                  IDENTIFIER "${TARNWICK_SETUP_IDENTIFIER}")
  add_custom_target(${target}_setup_archive ALL
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_PROPERTY:setup_archive,ARCHIVE_FILE>"
            "$<TARGET_PROPERTY:${target},BUNDLE_FOLDER>/Contents/Resources/SetupOSX.kvl"
    COMMENT "Placing the setup archive in the bundle of ${target}"
    VERBATIM)
  add_dependencies(${target}_setup_archive setup_archive)
  add_dependencies(${target} ${target}_setup_archive)
endfunction()
