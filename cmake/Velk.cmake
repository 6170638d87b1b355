# velk_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   One static library per module: target <name>, alias velk::<suffix>, public headers in include/.
function(velk_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  velk_mark_layer(${name})
  velk_sanitizer_unity(${name})
endfunction()

# How many files compile as one translation unit in the test programs and in the sanitizer trees'
# libraries. Compiled one by one, every file parsed Asio, GoogleTest and fmt again and generated
# the code of the same templates again (most of a file's time at -O0 under the sanitizers); four
# to a unit still leave over a hundred units for the cores.
set(VELK_UNITY_BATCH 4 CACHE STRING "Files compiled together as one unit (test programs, sanitizer libraries)")

# velk_unity(<target>)
#   Compiles the target's files in batches. Each file is #included by its path, so diagnostics and
#   a failing test still name its own file and line. A batch is one translation unit: file-local
#   names (anonymous namespaces, statics, namespace-scope constants) must differ across the
#   target's files, and a file's using-declarations reach the headers and files after it, so
#   headers name other namespaces fully (velk::json::Value). A file that must compile alone (one
#   proving what a header does not include) sets SKIP_UNITY_BUILD_INCLUSION.
function(velk_unity target)
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${VELK_UNITY_BATCH})
  # Included, a file's own anonymous-namespace types count as a header's: g++ would warn on every
  # coroutine frame and class member using one.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# The libraries batch in the sanitizer trees only (make test builds them cold on every run): the
# release build, which is measured and shipped, compiles file by file as before.
function(velk_sanitizer_unity target)
  if(VELK_SANITIZE OR VELK_TSAN)
    velk_unity(${target})
  endif()
endfunction()

# velk_tests(<name> SOURCES ... DEPS ...)
#   A GoogleTest program whose cases ctest runs one by one.
function(velk_tests name)
  if(NOT VELK_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  velk_unity(${name})
  velk_mark_layer(${name})
  # Listing the tests of a sanitizer build takes seconds on a loaded machine: CMake's 5 s default
  # made whole runs fail before the first test.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests
    PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# velk_fuzz(<name> SOURCES ... DEPS ...)
#   A mutation fuzzer on the shared kits (foundation/velk-core/tests: the run and the octet edits;
#   foundation/velk-json/tests: the JSON edits and the project formats' properties), run by ctest
#   for a few seconds; longer runs take --seconds S --seed N.
function(velk_fuzz name)
  if(NOT VELK_TESTS)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_include_directories(${name} PRIVATE
    ${CMAKE_SOURCE_DIR}/foundation/velk-core/tests ${CMAKE_SOURCE_DIR}/foundation/velk-json/tests)
  velk_mark_layer(${name})
  add_test(NAME ${name} COMMAND ${name} --seconds 3)
  set_tests_properties(${name} PROPERTIES TIMEOUT 60)
endfunction()

# The layers of the tree, lowest first: a target may link its own layer and the ones below it,
# never one above. So the protocol modules stay usable without the simulators, and the foundation
# without any protocol.
set(VELK_LAYERS foundation protocols tooling app)

# Notes the layer of a target by the top folder it is declared in.
function(velk_mark_layer target)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" layer "${rel}")
  if(layer IN_LIST VELK_LAYERS)
    set_property(TARGET ${target} PROPERTY VELK_LAYER ${layer})
    set_property(GLOBAL APPEND PROPERTY VELK_LAYERED_TARGETS ${target})
  endif()
endfunction()

# Every target the given one links, directly or through others (CMake targets only).
function(velk_linked_targets target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(deps ${t} ${prop})
      if(NOT deps)
        continue()
      endif()
      foreach(dep IN LISTS deps)
        # $<LINK_ONLY:x> names x; other generator expressions name no module of the tree.
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
        if(TARGET ${dep} AND NOT dep IN_LIST seen)
          list(APPEND seen ${dep})
          list(APPEND queue ${dep})
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Fails the configuration when a target links a module of a higher layer.
function(velk_check_layers)
  get_property(targets GLOBAL PROPERTY VELK_LAYERED_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(layer ${t} VELK_LAYER)
    list(FIND VELK_LAYERS ${layer} rank)
    velk_linked_targets(${t} linked)
    foreach(dep IN LISTS linked)
      get_target_property(dep_layer ${dep} VELK_LAYER)
      if(NOT dep_layer)
        continue()
      endif()
      list(FIND VELK_LAYERS ${dep_layer} dep_rank)
      if(dep_rank GREATER rank)
        message(FATAL_ERROR "${t} (${layer}/) links ${dep} (${dep_layer}/): a module may depend only on "
                            "its own layer and those below it (${VELK_LAYERS}, lowest first)")
      endif()
    endforeach()
  endforeach()
endfunction()
