# qsx_add_unit_test(NAME SOURCES... LIBS ... [LABELS ...])
# One GoogleTest executable per directory of unit tests; each test case becomes a CTest test.
include(GoogleTest)
function(qsx_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(QSX_FUZZ)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  # The build's records of the programs it linked stand for a machine's installation records.
  gtest_discover_tests(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 120
    ENVIRONMENT "QSX_CODE_RECORDS=${CMAKE_BINARY_DIR}/code-records" DISCOVERY_TIMEOUT 60)
endfunction()

# One test executable per "*Tests.cpp" file of a tests folder, so that one area's tests build and fail
# on their own.
function(qsx_add_test_dir dir)
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*Tests.cpp)
  foreach(f ${files})
    get_filename_component(stem ${f} NAME_WE)
    qsx_add_test(${stem} SOURCES ${f} LIBS ${ARGN})
  endforeach()
endfunction()

# qsx_add_e2e_test(NAME SOURCES ... [LIBS ...] [DEFINITIONS ...] [DEPENDS ...] TIMEOUT seconds [TEMPLATE])
# An end-to-end test executable: each test case boots a machine and runs the real programs. With
# TEMPLATE its machines are copies of the run's template (made once by the e2e_template fixture), and
# its cases run one at a time; without it, a case makes the machine it needs.
function(qsx_add_e2e_test name)
  cmake_parse_arguments(E "TEMPLATE" "TIMEOUT" "SOURCES;LIBS;DEFINITIONS;DEPENDS" ${ARGN})
  add_executable(${name} ${E_SOURCES})
  target_link_libraries(${name} PRIVATE qsxe2emachine ${E_LIBS} GTest::gtest GTest::gtest_main)
  if(E_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${E_DEFINITIONS})
  endif()
  add_dependencies(${name} machine platformd ${E_DEPENDS})
  set(properties LABELS e2e TIMEOUT ${E_TIMEOUT})
  if(E_TEMPLATE)
    add_dependencies(${name} E2ETemplate)
    list(APPEND properties FIXTURES_REQUIRED e2e_template RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} PROPERTIES ${properties} DISCOVERY_TIMEOUT 60)
endfunction()

# qsx_test_uses_standins(<test> <tool>...)
# A unit test that installs stand-in tools (platform/tools) into its machine root: each tool is built
# before the test and its path given as QSX_<TOOL>_STANDIN (diskutil: QSX_DISKUTIL_STANDIN); the test
# links the stand-ins' shared body to script and read their calls. Nothing when the test is not built.
function(qsx_test_uses_standins test)
  if(NOT TARGET ${test})
    return()
  endif()
  add_dependencies(${test} ${ARGN})
  target_link_libraries(${test} PRIVATE qsxtoolstandin)
  foreach(tool ${ARGN})
    string(TOUPPER "${tool}" name)
    target_compile_definitions(${test} PRIVATE QSX_${name}_STANDIN="$<TARGET_FILE:${tool}>")
  endforeach()
endfunction()
