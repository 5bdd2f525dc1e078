# Chooses the platform backend of the core runtime library. Platform code lives
# in whole files under core/<platform>/; nothing outside core/ branches on the
# platform.
if(WIN32)
  set(VORN_CORE_PLATFORM win32)
elseif(UNIX)
  set(VORN_CORE_PLATFORM posix)
else()
  message(FATAL_ERROR "No core runtime backend for ${CMAKE_SYSTEM_NAME}")
endif()

# The GNU-style ELF linker options (version scripts, --exclude-libs,
# --no-undefined) are understood by GNU ld, gold and lld as gcc and clang
# drive them on Linux, and by nothing else.
if(UNIX AND NOT APPLE AND CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
  set(VORN_ELF_GNU_LINKER ON)
else()
  set(VORN_ELF_GNU_LINKER OFF)
endif()

# A shared library names every library it needs (--no-undefined), except in a
# sanitizer build with clang: clang links its sanitizer runtimes into programs
# only, and a library leaves their symbols to the program that loads it.
set(VORN_LINK_NO_UNDEFINED)
if(VORN_ELF_GNU_LINKER AND NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND VORN_SANITIZE))
  set(VORN_LINK_NO_UNDEFINED -Wl,--no-undefined)
endif()

# mingw's printf family follows C99 (%zu, %llu) only with its own
# implementation; the one of msvcrt.dll predates them. Functions that take a
# printf format name the checks that fit (VORN_PRINTF_ARCHETYPE): gcc's
# "printf" means msvcrt's rules under mingw.
if(MINGW)
  add_compile_definitions(__USE_MINGW_ANSI_STDIO=1 VORN_PRINTF_ARCHETYPE=gnu_printf)
else()
  add_compile_definitions(VORN_PRINTF_ARCHETYPE=printf)
endif()
