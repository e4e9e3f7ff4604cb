# Cross build for the device's architecture, 32-bit Arm with hardware floating
# point, with Debian's cross toolchain and the armhf multiarch -dev packages
# (scripts/install-deps installs both). Programs built here run on the build
# machine under qemu-user, so ctest runs every test against the Arm binary.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Multiarch: the target's libraries live beside the build machine's, in
# /usr/lib/arm-linux-gnueabihf, so there is no separate sysroot; the search
# for programs stays on the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Only the target's .pc files, and the architecture-independent ones (systemd's).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Debian installs the armhf libraries in their multiarch places, so the
# binaries run there as on a device. The cross toolchain's own loader and C
# library (qemu's -L /usr/arm-linux-gnueabihf) must not be mixed with the
# multiarch libc6:armhf: with the two of different builds, every forked child
# crashes.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)

# GNUInstallDirs picks the multiarch library directory only for native builds.
set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (lib)")
