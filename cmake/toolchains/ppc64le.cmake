# Cross build for the target platform, 64-bit little-endian PowerPC Linux, on a Debian x86_64
# host (scripts/install-deps-ppc64le.sh installs what this file names).
#
# The target's libraries come from Debian multiarch (/usr/lib/powerpc64le-linux-gnu); those that
# cannot be installed beside the native ones are unpacked into build/ppc64le-deps/. Test programs
# run through qemu-user, which also runs gtest's test discovery, so ctest works as on the host.
# Programs the tests call as outside oracles (sha256sum, python3, openssl, ...) are the host's:
# they are looked up on the host and run natively.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)

set(QV_TARGET_TRIPLET powerpc64le-linux-gnu)
set(CMAKE_C_COMPILER ${QV_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QV_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QV_TARGET_TRIPLET})

get_filename_component(QV_PPC64LE_DEPS "${CMAKE_CURRENT_LIST_DIR}/../../build/ppc64le-deps" ABSOLUTE)

# Libraries, headers and packages only from the target's folders; programs from the host's.
set(CMAKE_FIND_ROOT_PATH / ${QV_PPC64LE_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The host's multiarch folders hold x86_64 libraries of the same names.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/include/x86_64-linux-gnu)

# pkg-config reads only the target's .pc files.
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${QV_PPC64LE_DEPS}/usr/lib/${QV_TARGET_TRIPLET}/pkgconfig:/usr/lib/${QV_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The target's loader and libraries are found under / (multiarch), so the emulator's prefix is /.
# The test programs see QV_EMULATOR (the emulator's path) and QEMU_LD_PREFIX: a death test that
# re-executes its program starts it through the same emulator, and the few tests that meet an
# emulator artefact skip with its reason.
find_program(QV_QEMU_PPC64LE qemu-ppc64le REQUIRED NO_CACHE)
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${QV_QEMU_PPC64LE} -L / -E QV_EMULATOR=${QV_QEMU_PPC64LE},QEMU_LD_PREFIX=/)
