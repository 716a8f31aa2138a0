# Lays out the tree of the setup archive (run with cmake -P):
#   -DSOURCE=<folder>        files that go in as they are (Launcher.db)
#   -DAGENT_BUNDLE=<bundle>  the update agent's Agent.app, which goes in twice:
#                            as its versioned folder Agent/Agent.<build>/Agent.app
#                            and as the switcher Agent/Agent.app
#   -DTREE=<folder>          the tree, made afresh
# The build is the fourth number of the bundle's "TarnwickFileVersion".
file(READ "${AGENT_BUNDLE}/Contents/Info.plist" info)
string(REGEX MATCH "<key>TarnwickFileVersion</key>[ \t\r\n]*<string>[0-9]+\\.[0-9]+\\.[0-9]+\\.([0-9]+)</string>"
       found "${info}")
if(NOT found)
  message(FATAL_ERROR "${AGENT_BUNDLE} has no four-part TarnwickFileVersion")
endif()
set(build "${CMAKE_MATCH_1}")

file(REMOVE_RECURSE "${TREE}")
file(MAKE_DIRECTORY "${TREE}/Agent/Agent.${build}")
file(COPY "${SOURCE}/" DESTINATION "${TREE}")
file(COPY "${AGENT_BUNDLE}" DESTINATION "${TREE}/Agent/Agent.${build}")
file(COPY "${AGENT_BUNDLE}" DESTINATION "${TREE}/Agent")
