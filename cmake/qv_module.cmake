# One call of CMake per module:
#
#   qv_add_module(NAME pal_os DIRS libpal/os libpal/vfile DEPS pal_core ${CMAKE_DL_LIBS})
#
# builds a static library from the *.cc files of the module, except
#   *_test.cc  -> one GoogleTest program per directory (name: the directory path with "_", + "_test")
#   *_fuzz.cc  -> a libFuzzer target in the fuzz preset; elsewhere a replay program that runs the
#                 files of <dir>/corpus/<stem>/ through the target as a ctest
# The sources, relative to src/lib:
#   DIRS     directories, every *.cc below them
#   FILES    globs of single files ("libpal/*.cc": a directory's own files without its
#            subdirectories)
#   EXCLUDE  globs of files the DIRS would otherwise take
# A directory holds the sources of one module only, so the folders are the module graph and a
# directory's test program is its module's; a second module taking files of the same directory
# is a configure error.
#
# Modules are declared lowest first and each lists in DEPS only modules declared before it, so
# the module graph has no cycle. <name>_link_check links the whole of the module with its DEPS
# alone: a call into a module above it is an undefined reference there, a build error.
include(GoogleTest)

# Every test gets QV_SOURCE_DIR and QV_BINARY_DIR in its environment (qv_add_test).

# Options for the test programs' own sources, after the build type's flags (the modules they
# test keep those). The dev preset builds them at -O0: a test file is mostly gtest assertions,
# whose expansion at -O1 with full debug information costs about twice the compile time, while
# the code under test runs as built. Empty: the build type's flags alone.
set(QV_TEST_CXX_FLAGS "" CACHE STRING "Extra compile options for the test programs' sources")

# A test program's sources compile in batches of this many files, each batch one translation
# unit: a test file spends most of its compile time in the gtest, gmock and standard headers, so
# a folder of small test files builds several times faster this way. Test files of one program
# therefore keep their file-scope helpers apart by name. 0 or 1: one object per file.
set(QV_TEST_UNITY_BATCH 8 CACHE STRING "Test sources per compiled batch (0: no batching)")

# A module's sources compile in batches too: nearly all of a module file's compile time goes to
# the standard headers it includes. Module files may share file-scope names, so their batches
# are not taken in order: scripts/unity_groups.py reads the names each file defines and groups
# only files that share none (qv_module_unity_groups, once for all modules at the end of the
# configure step); a file that must open its translation unit compiles alone. The ctest
# UnityGroups.NoNameTwiceInOneBatch fails when a source changed since and CMake must run again.
set(QV_UNITY_BATCH 8 CACHE STRING "Module sources per compiled batch (0: no batching)")

# qv_add_test(NAME n SOURCES a_test.cc ... DEPS lib ... [TIMEOUT seconds])
# TIMEOUT: ctest's limit for each test of the program (default 300).
function(qv_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT QV_TESTS OR QV_FUZZ)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE qv_test_main ${T_DEPS} GTest::gtest GTest::gmock)
  if(QV_TEST_CXX_FLAGS)
    separate_arguments(test_flags UNIX_COMMAND "${QV_TEST_CXX_FLAGS}")
    target_compile_options(${T_NAME} PRIVATE ${test_flags})
  endif()
  if(QV_TEST_UNITY_BATCH GREATER 1)
    set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                          UNITY_BUILD_BATCH_SIZE ${QV_TEST_UNITY_BATCH})
  endif()
  # For the check that no two files of a program define one function name (qv_test_name_check).
  set(abs_sources "")
  foreach(s ${T_SOURCES})
    get_filename_component(a ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND abs_sources ${a})
  endforeach()
  list(JOIN abs_sources "|" joined)
  set_property(GLOBAL APPEND PROPERTY QV_TEST_PROGRAMS "${T_NAME}|${joined}")
  # The discovered tests get their properties as separate words, so no property may hold a
  # list: each variable travels in a property of its own.
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                       ENVIRONMENT_MODIFICATION "QV_BINARY_DIR=set:${PROJECT_BINARY_DIR}"
                       TIMEOUT ${T_TIMEOUT})
endfunction()

# Writes the global list property PROP into FILE, one item a line: the input of the checks below.
function(qv_property_to_file prop file)
  get_property(items GLOBAL PROPERTY ${prop})
  list(JOIN items "\n" lines)
  file(WRITE ${file} "${lines}\n")
endfunction()

# The ctest that runs scripts/check_test_names.py over every test program's sources; called once,
# after the last qv_add_test (a deferred call at the end of the top directory).
function(qv_test_name_check)
  set(list_file ${PROJECT_BINARY_DIR}/qv_test_programs.txt)
  qv_property_to_file(QV_TEST_PROGRAMS ${list_file})
  add_test(NAME TestNames.NoFunctionNameTwiceInOneProgram
           COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/check_test_names.py ${list_file})
endfunction()

# The ctest that checks HACKING.md's module table against the declared modules (every module a
# row, in declaration order, no row for a module that is gone); a deferred call at the end of the
# top directory, after the last qv_add_module.
function(qv_module_table_check)
  set(list_file ${PROJECT_BINARY_DIR}/qv_modules.txt)
  qv_property_to_file(QV_MODULES ${list_file})
  add_test(NAME HackingModules.EveryTargetInTheTable
           COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/check_module_table.py ${list_file}
                   ${PROJECT_SOURCE_DIR}/HACKING.md)
endfunction()

# Groups every module's sources into batches (see QV_UNITY_BATCH); a deferred call at the end
# of the top directory, after the last qv_add_module.
function(qv_module_unity_groups)
  get_property(modules GLOBAL PROPERTY QV_MODULE_SOURCES)
  if(NOT modules)
    return()
  endif()
  set(in_file ${PROJECT_BINARY_DIR}/qv_module_sources.txt)
  set(out_file ${PROJECT_BINARY_DIR}/qv_unity_groups.txt)
  list(JOIN modules "\n" lines)
  file(WRITE ${in_file} "${lines}\n")
  execute_process(COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/unity_groups.py ${QV_UNITY_BATCH}
                          ${in_file} ${out_file}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "scripts/unity_groups.py failed (${rc})")
  endif()
  file(STRINGS ${out_file} rows)
  set(batched "")
  foreach(row ${rows})
    string(REPLACE "|" ";" f "${row}")
    list(LENGTH f n)
    if(n EQUAL 3)
      list(GET f 0 module)
      list(GET f 1 src)
      list(GET f 2 group)
      set_source_files_properties(${src} TARGET_DIRECTORY ${module}
                                  PROPERTIES UNITY_GROUP "${module}_${group}")
      list(APPEND batched ${module})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES batched)
  foreach(module ${batched})
    set_target_properties(${module} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    # In a batch every source is an included file, so the compiler takes a type that a source
    # defines for itself with a member from its anonymous namespace for a header's type shared
    # across translation units. Headers keep the warning: headers_alone compiles each alone.
    target_compile_options(${module} PRIVATE -Wno-subobject-linkage)
  endforeach()
  if(QV_TESTS AND NOT QV_FUZZ)
    add_test(NAME UnityGroups.NoNameTwiceInOneBatch
             COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/unity_groups.py --check ${out_file})
  endif()
endfunction()

function(qv_add_fuzz NAME SOURCE DEPS)
  get_filename_component(dir ${SOURCE} DIRECTORY)
  get_filename_component(stem ${SOURCE} NAME_WE)
  # A target may use the suite's helpers for fuzz targets (tests/support/fuzz_*.h).
  if(QV_FUZZ)
    add_executable(${NAME} ${SOURCE})
    target_link_libraries(${NAME} PRIVATE ${DEPS})
    target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_options(${NAME} PRIVATE -fsanitize=fuzzer)
  elseif(QV_TESTS)
    add_executable(${NAME}_replay ${SOURCE} ${PROJECT_SOURCE_DIR}/tests/fuzz_replay_main.cc)
    target_link_libraries(${NAME}_replay PRIVATE ${DEPS})
    target_include_directories(${NAME}_replay PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    add_test(NAME ${NAME}_corpus COMMAND ${NAME}_replay ${dir}/corpus/${stem})
  endif()
endfunction()

function(qv_add_module)
  cmake_parse_arguments(M "" "NAME" "DIRS;FILES;EXCLUDE;DEPS" ${ARGN})
  set(base ${CMAKE_CURRENT_SOURCE_DIR})
  set(found "")
  foreach(d ${M_DIRS})
    file(GLOB_RECURSE f CONFIGURE_DEPENDS ${base}/${d}/*.cc)
    list(APPEND found ${f})
  endforeach()
  foreach(g ${M_FILES})
    file(GLOB f CONFIGURE_DEPENDS ${base}/${g})
    list(APPEND found ${f})
  endforeach()
  foreach(g ${M_EXCLUDE})
    file(GLOB f CONFIGURE_DEPENDS ${base}/${g})
    if(f)
      list(REMOVE_ITEM found ${f})
    endif()
  endforeach()

  set(srcs "")
  set(src_dirs "")
  set(fuzzers "")
  foreach(f ${found})
    get_filename_component(fd ${f} DIRECTORY)
    list(APPEND src_dirs ${fd})
    if(f MATCHES "_fuzz\\.cc$")
      list(APPEND fuzzers ${f})
    elseif(NOT f MATCHES "_test\\.cc$")
      list(APPEND srcs ${f})
    endif()
  endforeach()

  add_library(${M_NAME} STATIC ${srcs})
  target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src/lib)
  # In declaration order, for the check of HACKING.md's module table (qv_module_table_check).
  set_property(GLOBAL APPEND PROPERTY QV_MODULES ${M_NAME})
  if(QV_UNITY_BATCH GREATER 1 AND srcs)
    list(JOIN srcs "|" joined)
    set_property(GLOBAL APPEND PROPERTY QV_MODULE_SOURCES "${M_NAME}|${joined}")
  endif()
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} Threads::Threads)

  if(NOT QV_FUZZ)
    add_executable(${M_NAME}_link_check ${PROJECT_SOURCE_DIR}/tests/link_check_main.cc)
    target_link_libraries(${M_NAME}_link_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${M_NAME}>")
  endif()

  list(REMOVE_DUPLICATES src_dirs)
  foreach(td ${src_dirs})
    get_property(owner GLOBAL PROPERTY "QV_DIR_OWNER_${td}")
    if(owner AND NOT owner STREQUAL M_NAME)
      message(FATAL_ERROR
              "${td} holds sources of both ${owner} and ${M_NAME}: one folder, one module")
    endif()
    set_property(GLOBAL PROPERTY "QV_DIR_OWNER_${td}" ${M_NAME})
  endforeach()
  foreach(td ${src_dirs})
    file(GLOB tsrcs CONFIGURE_DEPENDS ${td}/*_test.cc)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src/lib ${td})
    string(REPLACE "/" "_" tname "${rel}")
    if(tsrcs AND NOT TARGET ${tname}_test)
      qv_add_test(NAME ${tname}_test SOURCES ${tsrcs} DEPS ${M_NAME})
    endif()
  endforeach()

  foreach(fz ${fuzzers})
    get_filename_component(stem ${fz} NAME_WE)
    qv_add_fuzz(${stem} ${fz} ${M_NAME})
  endforeach()
endfunction()
