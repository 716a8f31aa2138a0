# Compiler flags of the whole tree and the helpers that declare tests,
# benchmarks and fuzz targets.

add_compile_options(-Wall -Wextra)
# clang checks every lock-guarded member and every function that expects a
# lock to be held (Tarnwick/ThreadSafety.h); a finding fails the build.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wthread-safety -Werror=thread-safety)
endif()
# Every build keeps frame pointers: the crash reports walk stacks by them.
add_compile_options(-fno-omit-frame-pointer)

if(TARNWICK_SANITIZE AND TARNWICK_TSAN)
  message(FATAL_ERROR "TARNWICK_SANITIZE and TARNWICK_TSAN cannot be combined")
endif()
if(TARNWICK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
# rapidjson 1.1 (Debian's) offsets the null pointer of its stacks (the
# parser's, the writer's, the string buffer's) on their first push: the
# files that use it go without that one check of the sanitizer.
function(tarnwick_rapidjson_sources)
  if(TARNWICK_SANITIZE)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-fno-sanitize=pointer-overflow")
  endif()
endfunction()
# tarnwick_optimised_sources(<target> <files...>)
# The target's files whose loops (digests, big-number words) are built
# optimised in every build: a debug build would take seconds where the
# program takes milliseconds.
function(tarnwick_optimised_sources target)
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS -O2)
endfunction()
if(TARNWICK_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(TARNWICK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TARNWICK_FUZZ needs clang (libFuzzer)")
  endif()
  # Coverage for the fuzzer in every library the targets link.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# tarnwick_test(<name> LABEL <area> SOURCES <files...> [LIBS <targets...>]
#               [ENVIRONMENT <VAR=value...>] [RESOURCE_LOCK <name>] [TIMEOUT <s>] [COST <n>])
# One GoogleTest program; every test in it becomes a ctest case with the label
# (and the environment, the lock it holds against other cases that name it,
# its time-out, and its cost, when given: ctest starts costly cases first, so
# a long one does not begin when everything else is done). Suites that start the setup application hold
# the lock "setup_application": one instance of it runs per user. Tests include the shared helpers by their
# place under tests/ ("Support/Files.h", "System/FileTestSupport.h").
function(tarnwick_test name)
  cmake_parse_arguments(T "" "LABEL;RESOURCE_LOCK;TIMEOUT;COST" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  set(properties LABELS "${T_LABEL}")
  if(T_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  if(T_TIMEOUT)
    list(APPEND properties TIMEOUT "${T_TIMEOUT}")
  endif()
  if(T_COST)
    list(APPEND properties COST "${T_COST}")
  endif()
  gtest_discover_tests(${name}
    PROPERTIES ${properties}
    DISCOVERY_TIMEOUT 60)
endfunction()

# tarnwick_bench(<name> SOURCES <files...> [LIBS <targets...>])
# Benchmarks share the tests' helpers under tests/ ("Support/Files.h").
function(tarnwick_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# tarnwick_fuzz(<name> SOURCES <files...> [LIBS <targets...>])
# A libFuzzer target; scripts/test runs each one for a bounded time over its
# corpus folder tests/fuzz/corpus/<name> (kept inputs, regression cases).
function(tarnwick_fuzz name)
  if(NOT TARNWICK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
endfunction()

# tarnwick_bundle(<target> NAME <Name> VERSION <a.b.c.d> [IDENTIFIER <id>])
# Lays an executable target out as the application bundle
#   <binary folder>/<Name>.app/Contents/MacOS/<Name>
#   <binary folder>/<Name>.app/Contents/Resources/
#   <binary folder>/<Name>.app/Contents/Info.plist
# whose information dictionary names the executable and carries the version
# as "CFBundleVersion", "CFBundleShortVersionString" and
# "TarnwickFileVersion", so version readers find it. The bundle's folder is
# the target's property BUNDLE_FOLDER.
function(tarnwick_bundle target)
  cmake_parse_arguments(B "" "NAME;VERSION;IDENTIFIER" "" ${ARGN})
  if(NOT B_IDENTIFIER)
    set(B_IDENTIFIER "net.vantor.${B_NAME}")
  endif()
  set(bundle "${CMAKE_CURRENT_BINARY_DIR}/${B_NAME}.app")
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${B_NAME}"
    RUNTIME_OUTPUT_DIRECTORY "${bundle}/Contents/MacOS"
    BUNDLE_FOLDER "${bundle}")
  file(MAKE_DIRECTORY "${bundle}/Contents/Resources")
  # Written only when it changes, so a new configure rebuilds nothing.
  file(CONFIGURE OUTPUT "${bundle}/Contents/Info.plist" @ONLY CONTENT
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<plist version=\"1.0\">
<dict>
  <key>CFBundleExecutable</key>
  <string>@B_NAME@</string>
  <key>CFBundleIdentifier</key>
  <string>@B_IDENTIFIER@</string>
  <key>CFBundleName</key>
  <string>@B_NAME@</string>
  <key>CFBundlePackageType</key>
  <string>APPL</string>
  <key>CFBundleVersion</key>
  <string>@B_VERSION@</string>
  <key>CFBundleShortVersionString</key>
  <string>@B_VERSION@</string>
  <key>TarnwickFileVersion</key>
  <string>@B_VERSION@</string>
</dict>
</plist>
")
endfunction()
