# One line of CMake per module:
#
#   qv_add_module(NAME pal DIRS libpal liblog DEPS qv::xxhash)
#
# builds a static library from every *.cc below the named directories of src/lib, except
#   *_test.cc  -> one GoogleTest program per directory (name: the directory path with "_", + "_test")
#   *_fuzz.cc  -> a libFuzzer target in the fuzz preset; elsewhere a replay program that runs the
#                 files of <dir>/corpus/<stem>/ through the target as a ctest
include(GoogleTest)

set(QV_TEST_ENV "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR};QV_BINARY_DIR=${PROJECT_BINARY_DIR}")

# qv_add_test(NAME n SOURCES a_test.cc ... DEPS lib ...)
function(qv_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT QV_TESTS OR QV_FUZZ)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE qv_test_main ${T_DEPS} GTest::gtest GTest::gmock)
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "${QV_TEST_ENV}" TIMEOUT 300)
endfunction()

function(qv_add_fuzz NAME SOURCE DEPS)
  get_filename_component(dir ${SOURCE} DIRECTORY)
  get_filename_component(stem ${SOURCE} NAME_WE)
  if(QV_FUZZ)
    add_executable(${NAME} ${SOURCE})
    target_link_libraries(${NAME} PRIVATE ${DEPS})
    target_link_options(${NAME} PRIVATE -fsanitize=fuzzer)
  elseif(QV_TESTS)
    add_executable(${NAME}_replay ${SOURCE} ${PROJECT_SOURCE_DIR}/tests/fuzz_replay_main.cc)
    target_link_libraries(${NAME}_replay PRIVATE ${DEPS})
    add_test(NAME ${NAME}_corpus COMMAND ${NAME}_replay ${dir}/corpus/${stem})
  endif()
endfunction()

function(qv_add_module)
  cmake_parse_arguments(M "" "NAME" "DIRS;DEPS" ${ARGN})
  set(srcs "")
  set(test_dirs "")
  set(fuzzers "")
  foreach(d ${M_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cc)
    foreach(f ${found})
      if(f MATCHES "_test\\.cc$")
        get_filename_component(fd ${f} DIRECTORY)
        list(APPEND test_dirs ${fd})
      elseif(f MATCHES "_fuzz\\.cc$")
        list(APPEND fuzzers ${f})
      else()
        list(APPEND srcs ${f})
      endif()
    endforeach()
  endforeach()

  add_library(${M_NAME} STATIC ${srcs})
  target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src/lib)
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} Threads::Threads)

  list(REMOVE_DUPLICATES test_dirs)
  foreach(td ${test_dirs})
    file(GLOB tsrcs CONFIGURE_DEPENDS ${td}/*_test.cc)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src/lib ${td})
    string(REPLACE "/" "_" tname "${rel}")
    qv_add_test(NAME ${tname}_test SOURCES ${tsrcs} DEPS ${M_NAME})
  endforeach()

  foreach(fz ${fuzzers})
    get_filename_component(stem ${fz} NAME_WE)
    qv_add_fuzz(${stem} ${fz} ${M_NAME})
  endforeach()
endfunction()
