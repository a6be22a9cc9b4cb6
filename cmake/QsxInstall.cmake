# What `machine install` lays into a machine, and how the build assembles bundles.
#
# Every part of the tree that has deliverables (the platform's own tools, each generation of the
# product) writes one install manifest into ${QSX_INSTALL_MANIFESTS}: a part's root CMakeLists sets
# QSX_INSTALL_MANIFEST to the manifest's name before its subdirectories, each deliverable adds its row
# where its target is made, and the root writes the manifest after its subdirectories. The format is
# the one platform/machine/Machine.h reads (installMachine).
set(QSX_INSTALL_MANIFESTS "${CMAKE_BINARY_DIR}/install-manifests")

# qsx_install_manifest_row(STEP program|file|bundle|kext|volume-step
#                          TARGET <target> | PATH <built file or folder, or a file's source>
#                          [MAC_PATH <path>] [MODE <octal>] [OWNER <uid:gid>] [OPTIONAL] [HFS_ONLY])
# A program's, file's or bundle's Mac path, where it is laid; a program's mode (0755 unless given), a
# file's (0644 unless given; a file of the source tree, such as a launchd job, is named absolute); the owner,
# root:wheel (0:0) unless given. OPTIONAL: laid only when the build made it (a missing row that is not
# fails the install). HFS_ONLY: for HFS+ machines only (kexts and volume steps always are).
function(qsx_install_manifest_row)
  cmake_parse_arguments(R "OPTIONAL;HFS_ONLY" "STEP;TARGET;PATH;MAC_PATH;MODE;OWNER" "" ${ARGN})
  if(NOT QSX_INSTALL_MANIFEST)
    message(FATAL_ERROR "qsx_install_manifest_row: no QSX_INSTALL_MANIFEST is set for ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  if(NOT R_STEP MATCHES "^(program|file|bundle|kext|volume-step)$")
    message(FATAL_ERROR "qsx_install_manifest_row: STEP is program, file, bundle, kext or volume-step, not \"${R_STEP}\"")
  endif()
  if(R_TARGET AND NOT R_PATH)
    set(built "$<PATH:RELATIVE_PATH,$<TARGET_FILE:${R_TARGET}>,${CMAKE_BINARY_DIR}>")
  elseif(R_PATH AND NOT R_TARGET)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${R_PATH}" NORMALIZE in_build)
    if(in_build)
      file(RELATIVE_PATH built "${CMAKE_BINARY_DIR}" "${R_PATH}")
    else()
      set(built "${R_PATH}")
    endif()
  else()
    message(FATAL_ERROR "qsx_install_manifest_row: give TARGET or PATH")
  endif()
  set(mac "-")
  set(mode "-")
  if(R_STEP MATCHES "^(program|file|bundle)$")
    if(NOT R_MAC_PATH MATCHES "^/")
      message(FATAL_ERROR "qsx_install_manifest_row: a ${R_STEP} needs its absolute MAC_PATH")
    endif()
    set(mac "${R_MAC_PATH}")
  endif()
  if(R_STEP STREQUAL "program")
    set(mode 0755)
  elseif(R_STEP STREQUAL "file")
    set(mode 0644)
  endif()
  if(R_STEP MATCHES "^(program|file)$")
    if(R_MODE)
      set(mode ${R_MODE})
    endif()
  endif()
  set(owner 0:0)
  if(R_OWNER)
    set(owner ${R_OWNER})
  endif()
  set(flags "")
  if(R_OPTIONAL)
    list(APPEND flags optional)
  endif()
  if(R_HFS_ONLY)
    list(APPEND flags hfs)
  endif()
  list(JOIN flags "," flags)
  if(flags STREQUAL "")
    set(flags "-")
  endif()
  set_property(GLOBAL APPEND_STRING PROPERTY QSX_INSTALL_MANIFEST_${QSX_INSTALL_MANIFEST}
    "${R_STEP}\t${built}\t${mac}\t${owner}\t${mode}\t${flags}\n")
endfunction()

# qsx_write_install_manifest(): writes ${QSX_INSTALL_MANIFESTS}/${QSX_INSTALL_MANIFEST}.manifest with the
# rows added so far.
function(qsx_write_install_manifest)
  get_property(rows GLOBAL PROPERTY QSX_INSTALL_MANIFEST_${QSX_INSTALL_MANIFEST})
  file(GENERATE OUTPUT "${QSX_INSTALL_MANIFESTS}/${QSX_INSTALL_MANIFEST}.manifest"
    CONTENT "# step\tbuilt file\tMac path\towner\tmode\tflags (written by CMake: cmake/QsxInstall.cmake)\n${rows}")
endfunction()

# qsx_add_app_bundle(<target> BUNDLE <folder> [RESOURCES <folder>])
# Makes the executable <target> the program of the application bundle <folder>: it is linked into
# <folder>/Contents/MacOS, and after each link the content of RESOURCES (Info.plist, Resources/ ...)
# is copied into <folder>/Contents.
function(qsx_add_app_bundle target)
  cmake_parse_arguments(B "" "BUNDLE;RESOURCES" "" ${ARGN})
  if(NOT B_BUNDLE)
    message(FATAL_ERROR "qsx_add_app_bundle(${target}): BUNDLE is required")
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${B_BUNDLE}/Contents/MacOS")
  if(B_RESOURCES)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_directory "${B_RESOURCES}" "${B_BUNDLE}/Contents"
      VERBATIM)
  endif()
endfunction()
