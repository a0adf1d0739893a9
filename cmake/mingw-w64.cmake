# The Windows build on Debian: MinGW-w64 for 64-bit Windows, with the POSIX thread model (std::thread and
# std::mutex). Used by scripts/build-windows, which also builds the image libraries into QX_WINDOWS_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QX_MINGW_TRIPLE}-windres)

# Libraries and headers for Windows only; programs (juceaide) and the framework's CMake files from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${QX_MINGW_TRIPLE} ${QX_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# Debian keeps the framework's CMake files under the build machine's multiarch folder, which a Windows build does
# not search.
file(GLOB QX_JUCE_CONFIG_DIRS /usr/lib/*-linux-gnu/cmake/JUCE-*)
if(QX_JUCE_CONFIG_DIRS AND NOT JUCE_DIR)
    list(GET QX_JUCE_CONFIG_DIRS 0 JUCE_DIR)
    set(JUCE_DIR "${JUCE_DIR}" CACHE PATH "The framework's CMake files")
endif()

# Programs that run alone: no MinGW runtime DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The tests run through Wine (scripts/wine-run sets up the prefix).
if(QX_WINE_RUNNER)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QX_WINE_RUNNER})
endif()
