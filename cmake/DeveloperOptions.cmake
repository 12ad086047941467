# All warning and sanitizer flags live on one interface target.
option(THINNING_WERROR "Treat warnings as errors" OFF)
set(THINNING_SANITIZE "" CACHE STRING "Sanitizers: '', 'address' (ASan + UBSan) or 'thread' (TSan)")
option(THINNING_FUZZ "Build the libFuzzer targets (clang only)" OFF)

add_library(thinning_flags INTERFACE)
target_compile_options(thinning_flags INTERFACE -Wall -Wextra -Wpedantic)
# GCC 12 at -O3 takes std::basic_string's own copies for overlapping ones
# (its bug 105651, fixed in 13): -Wrestrict is off there, where it is wrong.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(thinning_flags INTERFACE -Wno-restrict)
endif()
if(THINNING_WERROR)
  target_compile_options(thinning_flags INTERFACE -Werror)
endif()

if(THINNING_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(THINNING_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT THINNING_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown THINNING_SANITIZE value '${THINNING_SANITIZE}'")
endif()
if(_san)
  # Applied globally so that every object, the plug-in and its tests alike, is instrumented.
  add_compile_options(${_san})
  add_link_options(${_san})
endif()
if(_san OR THINNING_FUZZ)
  # Code may leave out what only speed needs (see fast_kernel_avx512_blocks.cpp).
  add_compile_definitions(THINNING_INSTRUMENTED)
endif()

if(THINNING_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "THINNING_FUZZ needs clang")
  endif()
  # Coverage instrumentation for everything; the fuzzer's main is linked into fuzz targets only.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
