# Test code is compiled for quick builds: its speed matters little, and the programs under test keep
# the build's own optimisation (benchmarks and end-to-end runs use them). A tests folder compiled as one
# unit (below) makes GCC warn of test classes holding file-local types, which is what they mean to do.
function(qsx_test_code_flags target)
  target_compile_options(${target} PRIVATE -Og -Wno-subobject-linkage)
endfunction()

# qsx_add_test(<name> SOURCES... LIBS ... [LABELS ...] [GROUP <executable>] [NOT_UNITY])
# GoogleTest files built into one executable (GROUP, by default <name>); each test case becomes a CTest
# test with the labels (unit unless given) and a 120 s time-out. <name> is how the CMake files refer
# to a test file's executable afterwards: see qsx_test_target. The files of one executable compile as
# one unit (most of their cost is the headers and fixtures they share), except those NOT_UNITY: files
# whose own file-local names clash with another file's.
include(GoogleTest)
function(qsx_add_test name)
  cmake_parse_arguments(T "NOT_UNITY" "GROUP" "SOURCES;LIBS;LABELS" ${ARGN})
  if(QSX_FUZZ)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_GROUP)
    set(T_GROUP ${name})
  endif()
  if(NOT TARGET ${T_GROUP})
    add_executable(${T_GROUP})
    target_link_libraries(${T_GROUP} PRIVATE GTest::gtest GTest::gtest_main)
    qsx_test_code_flags(${T_GROUP})
    set_target_properties(${T_GROUP} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    # The build's records of the programs it linked stand for a machine's installation records.
    gtest_discover_tests(${T_GROUP} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 120
      ENVIRONMENT "QSX_CODE_RECORDS=${CMAKE_BINARY_DIR}/code-records" DISCOVERY_TIMEOUT 60)
  endif()
  target_sources(${T_GROUP} PRIVATE ${T_SOURCES})
  if(T_NOT_UNITY)
    set_source_files_properties(${T_SOURCES} TARGET_DIRECTORY ${T_GROUP} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  # Each library once: a whole-archive library named twice would define its symbols twice.
  get_property(linked TARGET ${T_GROUP} PROPERTY QSX_TEST_LIBS)
  foreach(lib ${T_LIBS})
    if(NOT lib IN_LIST linked)
      target_link_libraries(${T_GROUP} PRIVATE ${lib})
      set_property(TARGET ${T_GROUP} APPEND PROPERTY QSX_TEST_LIBS ${lib})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY QSX_TEST_TARGET_${name} ${T_GROUP})
endfunction()

# qsx_test_target(<variable> <name>): the executable that holds the test file <name> (empty when it is
# not built), for the settings a test file needs (definitions, dependencies, an identity).
function(qsx_test_target variable name)
  get_property(target GLOBAL PROPERTY QSX_TEST_TARGET_${name})
  set(${variable} "${target}" PARENT_SCOPE)
endfunction()

# qsx_add_test_dir(<dir> <libs>... [APART <name>...] [NOT_UNITY <name>...])
# The "*Tests.cpp" files of a tests folder build into one executable, named after the folder
# (platform/core/tests: platform-core-tests): one link and one listing per folder instead of one per file.
# A file named APART keeps an executable of its own, named as the file: one whose program carries a code
# identity, which the folder's other tests must not be given. NOT_UNITY: see qsx_add_test.
function(qsx_add_test_dir dir)
  cmake_parse_arguments(D "" "" "APART;NOT_UNITY" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*Tests.cpp)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
  string(REPLACE "/" "-" group "${folder}")
  foreach(f ${files})
    get_filename_component(stem ${f} NAME_WE)
    set(alone "")
    if(stem IN_LIST D_NOT_UNITY)
      set(alone NOT_UNITY)
    endif()
    if(stem IN_LIST D_APART)
      qsx_add_test(${stem} SOURCES ${f} LIBS ${D_UNPARSED_ARGUMENTS} ${alone})
    else()
      qsx_add_test(${stem} SOURCES ${f} LIBS ${D_UNPARSED_ARGUMENTS} GROUP ${group} ${alone})
    endif()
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
  qsx_test_code_flags(${name})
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
function(qsx_test_uses_standins name)
  qsx_test_target(test ${name})
  if(NOT test)
    return()
  endif()
  add_dependencies(${test} ${ARGN})
  target_link_libraries(${test} PRIVATE qsxtoolstandin)
  foreach(tool ${ARGN})
    string(TOUPPER "${tool}" name)
    target_compile_definitions(${test} PRIVATE QSX_${name}_STANDIN="$<TARGET_FILE:${tool}>")
  endforeach()
endfunction()
