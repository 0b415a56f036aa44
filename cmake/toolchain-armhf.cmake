# Cross build for the module's processor (ARM Cortex-A7, Linux, hard float),
# with Debian's arm-linux-gnueabihf tool chain and the armhf -dev packages
# installed by multiarch (bash tools/setup.sh --armhf).
#
#   cmake -S . -B /tmp/build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
#         -DIOT_PLATFORM=device
#
# Programs built here run on this machine only under qemu's user-mode emulator
# (CMAKE_CROSSCOMPILING_EMULATOR, used by ctest and the test discovery); run
# only sim builds that way: a device build really reboots and sets the clock.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(IOT_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_LIBRARY_ARCHITECTURE ${IOT_CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${IOT_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${IOT_CROSS_TRIPLET}-g++)

# The Cortex-A7 of the module; Debian's armhf baseline is the same (ARMv7-A,
# VFPv3-D16, Thumb-2), so the distribution's libraries link unchanged.
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mtune=cortex-a7 -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mtune=cortex-a7 -mfpu=vfpv3-d16 -mfloat-abi=hard")

# 64-bit file offsets: stat and readdir work on any file system (large inode
# numbers and sizes give EOVERFLOW otherwise). No off_t crosses the host API
# nor the APIs of Paho and libzip.
#
# time_t keeps the platform's width (32 bits on this armhf): the distribution's
# libraries are built with it and libzip's zip_stat_t holds a time_t before
# fields the service reads, so a 64-bit time_t here would read them shifted.
# The service's own time arithmetic is done in 64 bits and refuses a time its
# clock cannot hold. For a root file system built with 64-bit time_t
# throughout, configure with -DIOT_TIME64=ON.
add_compile_definitions(_FILE_OFFSET_BITS=64)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES IOT_TIME64)
if(IOT_TIME64)
  add_compile_definitions(_TIME_BITS=64)
endif()

# Libraries and headers of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${IOT_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config (FindOpenSSL and other modules ask it first) reads the target's
# .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${IOT_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# GoogleTest from Debian's source package (googletest), built for the target
# with the flags above (the armhf binary package is built without them).
set(IOT_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree built with the service")

# The emulator: the tool chain's C and C++ run-time first (it matches the
# loader given by -L), then the multiarch libraries (Paho, libzip, OpenSSL).
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/qemu-arm -L /usr/${IOT_CROSS_TRIPLET}
    -E LD_LIBRARY_PATH=/usr/${IOT_CROSS_TRIPLET}/lib:/usr/lib/${IOT_CROSS_TRIPLET})
