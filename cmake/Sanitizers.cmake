# VANTOREL_SANITIZE=address|thread instruments everything this project
# compiles: the engine, its tests and the extension module. RocksDB itself is
# the system's prebuilt library and stays uninstrumented.
#   address: AddressSanitizer with UndefinedBehaviorSanitizer; any UB report
#            aborts the process instead of printing and going on.
#   thread:  ThreadSanitizer.
set(VANTOREL_SANITIZE "" CACHE STRING "Sanitizer build: address or thread")
set_property(CACHE VANTOREL_SANITIZE PROPERTY STRINGS "" address thread)

if(VANTOREL_SANITIZE STREQUAL "address")
  set(_vantorel_sanitizer_flags
      -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(VANTOREL_SANITIZE STREQUAL "thread")
  set(_vantorel_sanitizer_flags -fsanitize=thread)
elseif(NOT VANTOREL_SANITIZE STREQUAL "")
  message(FATAL_ERROR
    "VANTOREL_SANITIZE must be address or thread, not '${VANTOREL_SANITIZE}'")
endif()

if(_vantorel_sanitizer_flags)
  # Frame pointers keep the reports' stacks complete at -O1 and above.
  add_compile_options(${_vantorel_sanitizer_flags} -fno-omit-frame-pointer)
  add_link_options(${_vantorel_sanitizer_flags})
endif()
