# The sanitizer build: AddressSanitizer and UndefinedBehaviorSanitizer over
# everything this project compiles, with clang, in a build folder of its own:
#
#   cmake -S . -B build-asan -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCELLAR_SANITIZE=ON
#   cmake --build build-asan && ctest --test-dir build-asan
#
# Every finding ends the process. Reports go to files, never to the standard
# error that the binary's tests read: each test program runs through
# sanitize_run.sh, which points the runtimes at a folder of its own (inherited
# by the servers a test starts) and fails the test when a report appears there.
# Included before the first target, so that every target and test takes it.
option(CELLAR_SANITIZE "Build with ASan and UBSan (clang); tests run through cmake/sanitize_run.sh" OFF)
if(CELLAR_SANITIZE)
  # GCC's UBSan runtime starts at its first report and only then reads its
  # options from /proc/self/environ: in a binary out of descriptors it cannot,
  # and reports to standard error, unsuppressed. clang's reads them at start-up.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CELLAR_SANITIZE wants clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # vptr stays recoverable only so that ubsan.supp can apply to it (suppressions
  # never apply to unrecoverable checks); halt_on_error=1 in sanitize_run.sh
  # still ends the process on every report not suppressed. The function check
  # is left out because clang 14 cannot compile it into coroutines ("Cannot
  # represent a difference across sections").
  set(cellar_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize-recover=vptr
                            -fno-sanitize=function -fno-omit-frame-pointer)
  add_compile_options(${cellar_sanitize_flags})
  add_link_options(${cellar_sanitize_flags})
  # Unoptimised whatever the build type: a third of the compile time of -O1,
  # and the tests spend their time on sockets. Line tables are all a report needs.
  add_compile_options(-O0 -g1)
  # Until CMake 3.29's TEST_LAUNCHER, the emulator setting is how a launcher
  # goes before every test command (and gtest's discovery run).
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/sanitize_run.sh")
endif()
