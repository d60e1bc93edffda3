# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, which std::thread needs). Test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(FDI_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${FDI_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FDI_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${FDI_MINGW_TRIPLET}-windres)

# FDI_WINDOWS_DEPS is the prefix holding SQLite, GoogleTest and {fmt} built
# for Windows (scripts/windows-check makes it). Nothing is looked up in the
# host's own library directories.
set(FDI_WINDOWS_DEPS "" CACHE PATH "Prefix of the dependencies built for Windows")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FDI_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${FDI_MINGW_TRIPLET} ${FDI_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${FDI_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# No DLLs to ship beside the programs: the runtime is linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs (and GoogleTest's discovery) run under Wine in a prefix of
# their own inside the build directory.
find_program(FDI_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(FDI_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix" WINEDEBUG=-all "${FDI_WINE}")
endif()
