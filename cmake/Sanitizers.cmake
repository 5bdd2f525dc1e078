# VORN_SANITIZE=address builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# VORN_SANITIZE=thread with ThreadSanitizer, VORN_SANITIZE=fuzzer (clang only)
# with both of the first and libFuzzer's coverage, for the targets in fuzz/.
# Applied to every target.
if(VORN_SANITIZE STREQUAL "address")
  # The vptr check compares type information, which the module's private copy of
  # the standard library does not share with the host; it would report every
  # polymorphic standard type that crosses that line.
  set(_vorn_sanitize_flags -fsanitize=address,undefined -fno-sanitize=vptr
      -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(VORN_SANITIZE STREQUAL "fuzzer")
  set(_vorn_sanitize_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr
      -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(VORN_SANITIZE STREQUAL "thread")
  set(_vorn_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT VORN_SANITIZE STREQUAL "")
  message(FATAL_ERROR
    "VORN_SANITIZE must be address, thread, fuzzer or empty, not '${VORN_SANITIZE}'")
endif()
if(_vorn_sanitize_flags)
  add_compile_options(${_vorn_sanitize_flags})
  add_link_options(${_vorn_sanitize_flags})
endif()
# For what is built outside the tree against it (the install test's consumer).
string(JOIN " " VORN_SANITIZE_FLAGS ${_vorn_sanitize_flags})
