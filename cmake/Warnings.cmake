# Warnings are errors in every target of the project, in CI and in every
# developer build. A packager building with a newer compiler, whose new
# warnings this tree has never met, turns them back into warnings with
# -DVORN_WERROR=OFF.
option(VORN_WERROR "Treat compiler warnings as errors" ON)

add_library(vorn_warnings INTERFACE)
target_compile_options(vorn_warnings INTERFACE
  -Wall -Wextra -Wpedantic
  -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wconversion -Wsign-conversion -Wformat=2 -Wimplicit-fallthrough)
if(VORN_WERROR)
  target_compile_options(vorn_warnings INTERFACE -Werror)
endif()
