# Imported targets for the Debian packages the system links (scripts/install-deps.sh installs them).
# mbed TLS 2.28 and librsync ship no pkg-config files on Debian 12: they are found by name.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(QV_LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(QV_JSONC REQUIRED IMPORTED_TARGET json-c)
pkg_check_modules(QV_XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(QV_ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(QV_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(QV_EWF REQUIRED IMPORTED_TARGET libewf)
pkg_check_modules(QV_VMDK REQUIRED IMPORTED_TARGET libvmdk)
pkg_check_modules(QV_VHDI REQUIRED IMPORTED_TARGET libvhdi)
pkg_check_modules(QV_QCOW REQUIRED IMPORTED_TARGET libqcow)
pkg_check_modules(QV_SMRAW REQUIRED IMPORTED_TARGET libsmraw)
pkg_check_modules(QV_BFIO REQUIRED IMPORTED_TARGET libbfio)

foreach(lib mbedtls mbedx509 mbedcrypto rsync)
  find_library(QV_LIB_${lib} NAMES ${lib} REQUIRED)
endforeach()
find_path(QV_MBEDTLS_INCLUDE mbedtls/ssl.h REQUIRED)
find_path(QV_RSYNC_INCLUDE librsync.h REQUIRED)

add_library(qv_mbedtls INTERFACE)
target_include_directories(qv_mbedtls INTERFACE ${QV_MBEDTLS_INCLUDE})
target_link_libraries(qv_mbedtls INTERFACE ${QV_LIB_mbedtls} ${QV_LIB_mbedx509} ${QV_LIB_mbedcrypto})
add_library(qv::mbedtls ALIAS qv_mbedtls)

add_library(qv_rsync INTERFACE)
target_include_directories(qv_rsync INTERFACE ${QV_RSYNC_INCLUDE})
target_link_libraries(qv_rsync INTERFACE ${QV_LIB_rsync})
add_library(qv::rsync ALIAS qv_rsync)

add_library(qv::lz4 ALIAS PkgConfig::QV_LZ4)
add_library(qv::jsonc ALIAS PkgConfig::QV_JSONC)
add_library(qv::xxhash ALIAS PkgConfig::QV_XXHASH)
# Where the xxHash library was built with its run-time choice of vector unit (x86-64 builds), its
# dispatching entry points are used; elsewhere the plain ones are the only ones.
include(CheckSymbolExists)
set(CMAKE_REQUIRED_LIBRARIES PkgConfig::QV_XXHASH)
check_symbol_exists(XXH3_128bits_update_dispatch "xxh_x86dispatch.h" QV_HAVE_XXH_DISPATCH)
unset(CMAKE_REQUIRED_LIBRARIES)
if(QV_HAVE_XXH_DISPATCH)
  set_property(TARGET PkgConfig::QV_XXHASH APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
               QV_HAVE_XXH_DISPATCH=1)
endif()
add_library(qv::zlib ALIAS PkgConfig::QV_ZLIB)
add_library(qv::curl ALIAS PkgConfig::QV_CURL)
add_library(qv_yal INTERFACE)
target_link_libraries(qv_yal INTERFACE PkgConfig::QV_EWF PkgConfig::QV_VMDK PkgConfig::QV_VHDI
                      PkgConfig::QV_QCOW PkgConfig::QV_SMRAW PkgConfig::QV_BFIO)
add_library(qv::yal ALIAS qv_yal)

if(QV_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QV_BENCH AND NOT QV_FUZZ)
  find_package(benchmark REQUIRED)
endif()
