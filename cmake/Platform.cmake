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
