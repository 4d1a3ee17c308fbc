# Cross build with Debian's cross compilers for ROUTERD_CROSS_TRIPLE (set by the
# per-target file that includes this one). Programs, tests included, run under
# qemu-user; no binfmt registration is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ROUTERD_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ROUTERD_CROSS_TRIPLE}-g++)
set(ROUTERD_SYSROOT /usr/${ROUTERD_CROSS_TRIPLE})
# 64-bit off_t and time_t on the 32-bit target, as the board's musl has them.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")

# Libraries and headers come from the target's directories (and from prefixes
# given on the command line, such as GoogleTest built for the target), never
# from the build machine's.
list(APPEND CMAKE_FIND_ROOT_PATH ${ROUTERD_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config looks there too: in each prefix's lib/<triple>/pkgconfig (as
# Debian lays out a target's libraries, such as its Lua built for the
# target). Not in a compiler check's project, which has no prefixes and
# would reset the variable of the whole process.
get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT in_try_compile)
  set(pc_dirs /usr/lib/${ROUTERD_CROSS_TRIPLE}/pkgconfig)
  foreach(root IN LISTS CMAKE_FIND_ROOT_PATH)
    if(NOT root STREQUAL ROUTERD_SYSROOT)
      list(APPEND pc_dirs ${root}/lib/${ROUTERD_CROSS_TRIPLE}/pkgconfig)
    endif()
  endforeach()
  list(JOIN pc_dirs : pc_dirs)
  set(ENV{PKG_CONFIG_LIBDIR} ${pc_dirs})
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# qemu-<cpu>-static: its own loader and libraries are static, so the
# LD_LIBRARY_PATH that a test sets reaches only the emulated program.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR}-static -L ${ROUTERD_SYSROOT})
