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

# mingw's printf family follows C99 (%zu, %llu) only with its own
# implementation; the one of msvcrt.dll predates them. Functions that take a
# printf format name the checks that fit (VORN_PRINTF_ARCHETYPE): gcc's
# "printf" means msvcrt's rules under mingw.
if(MINGW)
  add_compile_definitions(__USE_MINGW_ANSI_STDIO=1 VORN_PRINTF_ARCHETYPE=gnu_printf)
else()
  add_compile_definitions(VORN_PRINTF_ARCHETYPE=printf)
endif()
