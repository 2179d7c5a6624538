# What keeps a cold build short and its folder small (scripts/measure-build.sh
# measures it): precompiled headers, the mold linker, thin archives,
# compressed debug sections, the engine library's sources compiled in unity
# batches, and test programs compiled lighter than the programs users run.
# Included before the folders; the headers are precompiled, the engine's
# batches made and the test programs' flags set by
# quorvel_precompile_headers() after every folder is added.

# The linker: mold where it is installed (scripts/setup-debian.sh installs
# it), else the compiler's default. Every test and tool program links the
# whole engine, and mold links one in a fraction of GNU ld's time.
option(QUORVEL_MOLD "Link with mold when it is installed" ON)
if(QUORVEL_MOLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=mold QUORVEL_HAS_MOLD)
  if(QUORVEL_HAS_MOLD)
    # Without forking: the link's whole work is in the process the build
    # started, so that its CPU time is counted where the build is timed.
    # Start-up code (the static initialisers of every object) kept in one
    # place, as GNU ld's default script keeps it: mold otherwise leaves it
    # beside each object's other code, and the program's start touches
    # (and keeps resident) pages all over its text.
    add_link_options(-fuse-ld=mold -Wl,--no-fork -Wl,-z,keep-text-section-prefix)
  endif()
endif()

# Static libraries are thin archives: they name their objects instead of
# holding a second copy of each.
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_C_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_C_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")

# Debug sections (the line tables of stack traces) are zlib-compressed in
# objects and programs: half the size on disk; gdb and addr2line read them.
option(QUORVEL_COMPRESS_DEBUG "Compress debug sections (-gz)" ON)
if(QUORVEL_COMPRESS_DEBUG)
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

# Precompiled headers: the standard library and nlohmann/json for every
# library and program, GoogleTest besides for the test programs. One header
# is made for the libraries and programs (on quorvel_core) and one for the
# test programs (on the first of them); every other target reuses one of
# the two. The compiler cache keeps serving objects that use them: it is
# told that the header may hide macros and time stamps (its sloppiness) and
# sees the header's own file (-fpch-preprocess).
option(QUORVEL_PCH "Precompile the standard library, JSON and GoogleTest headers" ON)
set(QUORVEL_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstddef> <cstdint> <cstdio>
  <cstdlib> <cstring> <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
  <regex> <set> <sstream> <stdexcept> <string> <string_view> <system_error> <thread> <tuple>
  <unordered_map> <utility> <variant> <vector>
  <fcntl.h> <sys/stat.h> <unistd.h>
  <nlohmann/json.hpp>)
set(QUORVEL_TEST_PCH_HEADERS ${QUORVEL_PCH_HEADERS} <gtest/gtest.h>)
if(QUORVEL_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A header is used only where the macros it saw are defined alike: every
  # target compiles with -pthread (it defines _REENTRANT), as the engine's
  # libraries already ask for.
  add_compile_options(-fpch-preprocess -pthread)
  list(APPEND QUORVEL_CCACHE_ENV CCACHE_SLOPPINESS=pch_defines,time_macros)
endif()

# The test programs' own sources (GoogleTest suites and their helpers; the
# engine they test is the optimised library users run) are compiled with
# -Og instead of -O2, which halves their code generation, and as one unity
# batch per program (QUORVEL_TEST_UNITY_BATCH 0: all its sources in one
# object), so that the GoogleTest and JSON templates they share are
# instantiated and compiled once. The batch includes the sources in their
# listed order, so the tests register and run in the order of separate
# objects; with smaller batches CMake links the batches last first, which
# reorders the tests. A batch is one translation unit: helpers at file scope
# of two test files of one program need distinct names. A source that
# cannot share the batch is marked SKIP_UNITY_BUILD_INCLUSION.
option(QUORVEL_TEST_OG "Compile test programs' own sources with -Og" ON)
option(QUORVEL_TEST_UNITY "Compile test programs' sources in unity batches" ON)
set(QUORVEL_TEST_UNITY_BATCH 0 CACHE STRING "Sources in one unity batch of a test program (0: all)")

function(quorvel_test_flags t)
  # GoogleTest's macros write __FILE__, the batch's absolute path of each
  # test file, into the object; mapped to the source root, the objects are
  # the same in every checkout, and the compiler cache (which leaves the map
  # out of its key) serves a second clone in another folder.
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${t} PRIVATE -fmacro-prefix-map=${PROJECT_SOURCE_DIR}=.)
  endif()
  if(QUORVEL_TEST_OG)
    target_compile_options(${t} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
  endif()
  if(QUORVEL_TEST_UNITY)
    set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUORVEL_TEST_UNITY_BATCH})
    # In a batch every test file is an included one, so GCC takes a test
    # fixture in an anonymous namespace for a header's type and warns.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${t} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# The engine library's sources compile in unity batches too: each batch is
# up to QUORVEL_ENGINE_UNITY_SOURCES (16) sources of one folder, in their
# listed order, as one translation unit, so that the templates they share
# (JSON, regular expressions, the standard containers) are instantiated and
# optimised once per batch instead of once per source: less than half the
# CPU time of compiling them one by one, and less than batches of 8 (an
# edited source recompiles its batch of 16). Batches never cross a folder,
# so that a source added or removed changes the batches of its own folder only (the
# compiler cache keeps serving the others). The rules for test batches hold
# here too: helpers at file scope of one folder's sources need distinct
# names, and a source that cannot share a batch is marked
# SKIP_UNITY_BUILD_INCLUSION. -DQUORVEL_ENGINE_UNITY=OFF compiles them one by
# one (the check that each source includes what it uses). A folder split
# into small rooms (quorvel_unity_whole_folder) batches its subfolders'
# sources together, so that its rooms cost no more batches than one folder.
option(QUORVEL_ENGINE_UNITY "Compile the engine library's sources in unity batches" ON)
set(QUORVEL_ENGINE_UNITY_SOURCES 16 CACHE STRING "Sources of one folder in one unity batch of the engine library")

# Called in a folder's CMakeLists.txt: its subfolders' sources share the
# folder's unity batches.
function(quorvel_unity_whole_folder)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src/quorvel ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY QUORVEL_UNITY_WHOLE_FOLDERS ${folder})
endfunction()

function(quorvel_engine_unity)
  if(NOT QUORVEL_ENGINE_UNITY)
    return()
  endif()
  get_target_property(srcs quorvel_engine SOURCES)
  get_target_property(engine_dir quorvel_engine SOURCE_DIR)
  set(folders "")
  foreach(src IN LISTS srcs)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(dir ${src} DIRECTORY)
    file(RELATIVE_PATH folder ${engine_dir} ${dir})
    string(REGEX REPLACE "/.*" "" top ${folder})
    get_property(whole GLOBAL PROPERTY QUORVEL_UNITY_WHOLE_FOLDERS)
    if(top IN_LIST whole)
      set(folder ${top})
    endif()
    string(MAKE_C_IDENTIFIER "engine_${folder}" key)
    if(NOT DEFINED count_${key})
      set(count_${key} 0)
      list(APPEND folders ${key})
    endif()
    math(EXPR batch "${count_${key}} / ${QUORVEL_ENGINE_UNITY_SOURCES}")
    math(EXPR count_${key} "${count_${key}} + 1")
    set_source_files_properties(${src} TARGET_DIRECTORY quorvel_engine PROPERTIES UNITY_GROUP ${key}_${batch})
  endforeach()
  set_target_properties(quorvel_engine PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # In a batch every source is an included one, so GCC takes a type of an
  # anonymous namespace in a member of a header's type for a header's own.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(quorvel_engine PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

function(quorvel_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    quorvel_targets_below(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(quorvel_precompile_headers)
  quorvel_engine_unity()
  quorvel_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      get_target_property(libs ${t} LINK_LIBRARIES)
      if("${libs}" MATCHES "GTest::")
        quorvel_test_flags(${t})
      endif()
    endif()
  endforeach()
  if(NOT QUORVEL_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR QUORVEL_FUZZ)
    return()
  endif()
  target_precompile_headers(quorvel_core PRIVATE ${QUORVEL_PCH_HEADERS})
  set(test_owner "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(t STREQUAL "quorvel_core" OR NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(NOT "${libs}" MATCHES "GTest::")
      target_precompile_headers(${t} REUSE_FROM quorvel_core)
    elseif(test_owner)
      target_precompile_headers(${t} REUSE_FROM ${test_owner})
    else()
      set(test_owner ${t})
      target_precompile_headers(${t} PRIVATE ${QUORVEL_TEST_PCH_HEADERS})
    endif()
  endforeach()
endfunction()
