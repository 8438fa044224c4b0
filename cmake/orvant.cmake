include(CheckCXXCompilerFlag)
include(CheckPIESupported)
# Lets POSITION_INDEPENDENT_CODE link executables with -pie as well as compile them with -fPIE.
check_pie_supported()
# Control-flow protection (CET: endbr64 landing pads, shadow-stack marks) is an x86 flag.
check_cxx_compiler_flag(-fcf-protection ORVANT_HAVE_CF_PROTECTION)

# Debian's hardening for every build type (docs/performance.md has the measured cost): the flags
# that dpkg-buildflags gives a package on Debian 12 with hardening=+all, -Wformat
# -Werror=format-security, PIE, full RELRO (-z relro -z now) and -D_FORTIFY_SOURCE=2, the last
# where the build type optimises (glibc's checks need it, and warn without it); -fcf-protection,
# which dpkg adds from Debian 13 on; and the stack protector, in its plain form: Debian's
# -fstack-protector-strong costs 2.8% of the instructions of a proxied request, more than the 2%
# that a flag may cost here, and the plain one 1.7% (it guards the functions with character
# arrays of 8 bytes or more, and those that call alloca).
# Under AddressSanitizer (ORVANT_SANITIZE=address,... and the fuzzers, ADDRESS_SANITIZED) neither
# the stack protector nor fortifying: ASan checks the same stack and memory accesses more closely,
# and with the stack protector GCC misplaces 64-byte-aligned locals in the frames of ASan's
# detect_stack_use_after_return (UBSan reports the misaligned RecordLock of log_test). Under
# ThreadSanitizer the stack protector stays and fortifying goes: neither runtime intercepts the
# checked calls (__memcpy_chk, __read_chk, ...) that fortifying puts in place of the ones it
# watches.
function(orvant_hardening target)
  cmake_parse_arguments(ARG "ADDRESS_SANITIZED" "" "" ${ARGN})
  if(NOT ORVANT_HARDENING)
    return()
  endif()
  set(asan ${ARG_ADDRESS_SANITIZED})
  if(ORVANT_SANITIZE MATCHES "address")
    set(asan ON)
  endif()
  target_compile_options(${target} PRIVATE -Wformat -Werror=format-security)
  if(NOT asan)
    target_compile_options(${target} PRIVATE -fstack-protector)
  endif()
  if(ORVANT_HAVE_CF_PROTECTION)
    target_compile_options(${target} PRIVATE -fcf-protection)
  endif()
  if(NOT asan AND NOT ORVANT_SANITIZE)
    target_compile_options(${target} PRIVATE
      "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE ON)
    target_link_options(${target} PRIVATE LINKER:-z,relro LINKER:-z,now)
  else()
    # Code for an executable that is PIE (not the -fPIC of a shared object, which would call
    # the library's own functions through the PLT).
    target_compile_options(${target} PRIVATE -fPIE)
  endif()
endfunction()

# Flags shared by every target of the project; applied per target, never globally.
function(orvant_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  orvant_hardening(${target})
  if(ORVANT_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(ORVANT_THREAD_SAFETY)
    # clang's check of the locking contract that platform/base/thread_annotations.hpp spells out.
    target_compile_options(${target} PRIVATE -Wthread-safety -Werror=thread-safety)
  endif()
  # The core's own invariants are checked in debug and sanitizer builds (platform/base/check.hpp).
  if(ORVANT_SANITIZE OR CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_definitions(${target} PRIVATE ORVANT_CHECKS=1)
  endif()
  if(ORVANT_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${ORVANT_SANITIZE} -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=${ORVANT_SANITIZE})
  endif()
endfunction()

# orvant_library(name SOURCES ... DEPS ...) makes the library orvant_<name> with the alias orvant::<name>.
function(orvant_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(orvant_${name} STATIC ${ARG_SOURCES})
  add_library(orvant::${name} ALIAS orvant_${name})
  target_include_directories(orvant_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(orvant_${name} PUBLIC ${ARG_DEPS})
  orvant_flags(orvant_${name})
endfunction()

# orvant_test(name SOURCES ... DEPS ...) makes one GoogleTest executable and lists its cases in ctest.
function(orvant_test name)
  if(NOT ORVANT_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  orvant_flags(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()

# orvant_package(name DEPS ... TEST_DEPS ... DIRS ...) makes the library orvant::<name> from every
# .cpp of the calling directory (or of its subfolders DIRS) except *_test.cpp and *_bench.cpp, and
# the test executable <name>_test from the *_test.cpp files, when there are any.
function(orvant_package name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXCLUDE;DIRS" ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_DIRS)
    list(TRANSFORM ARG_DIRS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE dirs)
  endif()
  set(sources)
  set(tests)
  set(benches)
  foreach(dir ${dirs})
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND sources ${found})
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    list(APPEND tests ${found})
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*_bench.cpp)
    list(APPEND benches ${found})
  endforeach()
  foreach(f ${tests} ${benches})
    list(REMOVE_ITEM sources ${f})
  endforeach()
  foreach(f ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  if(NOT sources)
    # Nothing built here yet: headers only.
    add_library(orvant_${name} INTERFACE)
    add_library(orvant::${name} ALIAS orvant_${name})
    target_include_directories(orvant_${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(orvant_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  orvant_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  if(tests)
    orvant_test(${name}_test SOURCES ${tests} DEPS orvant::${name} ${ARG_TEST_DEPS})
  endif()
  if(benches AND ORVANT_BENCH)
    add_executable(${name}_bench ${benches})
    target_link_libraries(${name}_bench PRIVATE orvant::${name} benchmark::benchmark benchmark::benchmark_main)
    orvant_flags(${name}_bench)
  endif()
endfunction()
