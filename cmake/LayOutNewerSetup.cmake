# Lays out the tree of a newer setup archive (run with cmake -P):
#   -DBUNDLE=<folder>   the application bundle that becomes the newer build
#   -DNAME=<Name>       it goes in as <Name>.app
#   -DVERSION=<a.b.c.d> the version its information dictionary is given
#   -DTREE=<folder>     the tree, made afresh
file(REMOVE_RECURSE "${TREE}")
file(MAKE_DIRECTORY "${TREE}")
file(COPY "${BUNDLE}/" DESTINATION "${TREE}/${NAME}.app" USE_SOURCE_PERMISSIONS)
set(info "${TREE}/${NAME}.app/Contents/Info.plist")
file(READ "${info}" text)
foreach(key CFBundleVersion CFBundleShortVersionString TarnwickFileVersion)
  string(REGEX REPLACE "(<key>${key}</key>[ \t\r\n]*<string>)[^<]*(</string>)" "\\1${VERSION}\\2" text "${text}")
endforeach()
file(WRITE "${info}" "${text}")
