# zorvid.cmake: the zorvid build (included by the root CMakeLists.txt when BUILD_ZORVID is on):
# its version, its packages, and zorvid_layer(), which makes each source folder one library.
set(ZORVID_VERSION 1.0.8)

find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc data)

# The program links the C++ runtime, RE2, PCRE2 and ICU statically: each shared library costs
# every start of the program its mapping and relocations (ICU's data library alone is 30 MiB
# of address space), and a static link keeps only the code the program uses. ICU's data stays
# in the file and is paged in only by the searches that read it. Test programs link the
# shared libraries (ZORVID_STATIC_LINK unset), and so does every sanitizer build.
option(ZORVID_STATIC_DEPS "Link the zorvid program statically against its libraries" ON)
function(zorvid_library_choice name shared static_archive)
  add_library(${name} INTERFACE)
  if(ZORVID_STATIC_DEPS AND NOT SANITIZE AND EXISTS "${static_archive}")
    target_link_libraries(${name} INTERFACE
      "$<IF:$<BOOL:$<TARGET_PROPERTY:ZORVID_STATIC_LINK>>,${static_archive},${shared}>")
    # Usage requirements (include folders) come from the shared form in either case.
    target_include_directories(${name} SYSTEM INTERFACE
      $<TARGET_PROPERTY:${shared},INTERFACE_INCLUDE_DIRECTORIES>)
  else()
    target_link_libraries(${name} INTERFACE ${shared})
  endif()
endfunction()
set(zorvid_lib_dir "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
zorvid_library_choice(zorvid_re2 PkgConfig::RE2 "${zorvid_lib_dir}/libre2.a")
zorvid_library_choice(zorvid_pcre2 PkgConfig::PCRE2 "${zorvid_lib_dir}/libpcre2-8.a")
zorvid_library_choice(zorvid_icu_uc ICU::uc "${zorvid_lib_dir}/libicuuc.a")
zorvid_library_choice(zorvid_icu_data ICU::data "${zorvid_lib_dir}/libicudata.a")
# The static ICU library calls into its data library and into libdl.
target_link_libraries(zorvid_icu_uc INTERFACE zorvid_icu_data ${CMAKE_DL_LIBS})

# zorvid_static_program(target): links `target` against the static forms chosen above, and the
# C and C++ runtimes too, as a static position-independent program: the program starts without
# the dynamic loader (no libraries to find, map and relocate; measured at half the start-up
# of a dynamically linked empty program here) and keeps address-space layout randomisation.
# The program's sources see ZORVID_STATIC_PROGRAM.
function(zorvid_static_program target)
  if(ZORVID_STATIC_DEPS AND NOT SANITIZE)
    set_target_properties(${target} PROPERTIES ZORVID_STATIC_LINK ON)
    # ICU's platform layer calls the dynamic loader for plugins the program never uses: its
    # calls go to stand-ins in main.cpp, which load nothing.
    # Its relocations, one per pointer in its tables, are stored packed (a bitmap per run of
    # neighbouring pointers), a few KiB to read at start-up in place of a quarter MiB.
    # The entry point is main.cpp's zorvid_start, which copies in the pages those relocations
    # write in one call, before the C library's start-up writes to them page by page.
    target_link_options(${target} PRIVATE -static-pie -Wl,-z,pack-relative-relocs
                        -Wl,--wrap=dlopen,--wrap=dlsym,--wrap=dlclose)
    # The entry point is written for x86-64; elsewhere the C library's own is used.
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
      target_link_options(${target} PRIVATE -Wl,-e,zorvid_start)
      target_compile_definitions(${target} PRIVATE ZORVID_START_STUB=1)
    endif()
    # The functions a start runs (a search, --version, --help) are spread over most of the
    # program's code, and each 64 KiB window of it a start touches costs a page fault of its
    # own; cmake/zorvid-start-order.ld places them side by side ahead of the rest (every
    # zorvid library is compiled with one section per function for this). A function missing
    # from the list is only placed elsewhere. scripts/start_order.sh writes the list again.
    set(order "${CMAKE_SOURCE_DIR}/cmake/zorvid-start-order.ld")
    target_link_options(${target} PRIVATE "-Wl,-T,${order}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${order}")
    target_compile_options(${target} PRIVATE -ffunction-sections)
    target_compile_definitions(${target} PRIVATE ZORVID_STATIC_PROGRAM=1)
  endif()
endfunction()

option(BUILD_FUZZERS "Build the fuzz targets with libFuzzer (needs clang++)" OFF)
if(BUILD_FUZZERS AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "BUILD_FUZZERS needs clang++ for libFuzzer; the replay programs of the "
                      "fuzz targets are built with every compiler when BUILD_TESTING is on")
endif()
set(ZORVID_REFERENCE_DATA_DIR "${CMAKE_SOURCE_DIR}/../shared/data" CACHE PATH
    "The shared reference test data (test vectors, the encoding Standard's tables)")

if(BUILD_TESTING)
  # Each build folder gets its own folder of temporary test trees, so that two builds (a
  # sanitizer lane beside the normal one, or two checkouts) can run the same test at the same
  # time. It lies outside the checkout: trees inside a git repository would see its rules.
  string(MD5 build_hash "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${build_hash}" 0 12 build_hash)
  set(ZORVID_TEST_TMPDIR "/tmp/zorvid-tests-${build_hash}/")
  file(MAKE_DIRECTORY "${ZORVID_TEST_TMPDIR}")
endif()

# zorvid_layer(NAME [FOLDER dir] [USES layer...] [SOURCES file...] [PACKAGES target...]
#              [TESTS file...] [THREAD_TESTS file...] [TEST_USES layer...]
#              [TEST_PACKAGES target...])
# makes the library zorvid_NAME of one source folder. USES is its allowed direction: the layers
# whose headers its files may include, and the only ones it links. Without SOURCES the layer is
# header-only. TESTS become the test binary zorvid_NAME_tests; THREAD_TESTS, the tests of its
# threaded parts, become zorvid_NAME_thread_tests with the ctest label `threads` (the thread
# sanitizer lane runs those). Every layer is recorded for the
# layering test (check_layers), which fails when a file includes a header against this table.
function(zorvid_layer name)
  cmake_parse_arguments(arg "" "FOLDER"
                        "USES;SOURCES;PACKAGES;TESTS;THREAD_TESTS;TEST_USES;TEST_PACKAGES" ${ARGN})
  set(target zorvid_${name})
  list(TRANSFORM arg_USES PREPEND zorvid_ OUTPUT_VARIABLE uses)
  if(arg_SOURCES)
    add_library(${target} STATIC ${arg_SOURCES})
    target_link_libraries(${target} PUBLIC ${uses} ${arg_PACKAGES})
    project_options(${target})
    # One section per function, so that the program's link can order them (see
    # zorvid_static_program).
    target_compile_options(${target} PRIVATE -ffunction-sections)
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${uses} ${arg_PACKAGES})
    set(scope INTERFACE)
  endif()
  set(folder "")
  if(arg_FOLDER)
    get_filename_component(folder "${arg_FOLDER}" ABSOLUTE)
    get_filename_component(include_root "${folder}" DIRECTORY)
    target_include_directories(${target} ${scope} "${include_root}")
  endif()
  zorvid_record_layer(${name} "${folder}" USES ${arg_USES} TEST_USES ${arg_TEST_USES})
  list(TRANSFORM arg_TEST_USES PREPEND zorvid_ OUTPUT_VARIABLE test_uses)
  if(BUILD_TESTING AND arg_TESTS)
    zorvid_test_binary(${target}_tests SOURCES ${arg_TESTS}
                       LINKS ${target} ${test_uses} ${arg_TEST_PACKAGES})
  endif()
  if(BUILD_TESTING AND arg_THREAD_TESTS)
    zorvid_test_binary(${target}_thread_tests SOURCES ${arg_THREAD_TESTS}
                       LINKS ${target} ${test_uses} ${arg_TEST_PACKAGES} LABELS threads)
  endif()
endfunction()

# zorvid_record_layer(name path USES layer... TEST_USES layer...): one row of the layering
# table: the files under `path` (a folder or one file; empty for a layer that only gathers
# others) may include the headers of USES and, in their tests, of TEST_USES.
function(zorvid_record_layer name path)
  cmake_parse_arguments(arg "" "" "USES;TEST_USES" ${ARGN})
  string(JOIN "," uses ${arg_USES})
  string(JOIN "," test_uses ${arg_TEST_USES})
  set_property(GLOBAL APPEND PROPERTY ZORVID_LAYERS "${name}=${path}=${uses}=${test_uses}")
endfunction()

# zorvid_test_binary(target SOURCES file... LINKS target... [LABELS label...] [PROCESSORS n]):
# one GoogleTest program; ctest lists each of its cases, with the build's own folder of
# temporary trees. PROCESSORS is what each case keeps busy, so that `ctest -j` runs fewer of
# them side by side.
function(zorvid_test_binary target)
  cmake_parse_arguments(arg "" "PROCESSORS" "SOURCES;LINKS;LABELS" ${ARGN})
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${arg_LINKS} GTest::gtest_main GTest::gmock)
  target_compile_definitions(${target} PRIVATE
                             ZORVID_REFERENCE_DATA_DIR="${ZORVID_REFERENCE_DATA_DIR}")
  project_options(${target})
  set(properties ENVIRONMENT "TEST_TMPDIR=${ZORVID_TEST_TMPDIR}")
  if(arg_LABELS)
    list(APPEND properties LABELS "${arg_LABELS}")
  endif()
  if(arg_PROCESSORS)
    list(APPEND properties PROCESSORS ${arg_PROCESSORS})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${properties})
endfunction()

# zorvid_fuzz_target(name SOURCE file LINKS target... CORPUS folder): a fuzz target. With
# BUILD_TESTING its replay program `name_replay` runs every input of CORPUS under ctest (so the
# target cannot rot); with BUILD_FUZZERS `name` is the libFuzzer program.
function(zorvid_fuzz_target name)
  cmake_parse_arguments(arg "" "SOURCE;CORPUS" "LINKS" ${ARGN})
  if(BUILD_TESTING)
    add_executable(${name}_replay ${arg_SOURCE} "${CMAKE_SOURCE_DIR}/zorvid-core/fuzz/replay_main.cpp")
    target_link_libraries(${name}_replay PRIVATE ${arg_LINKS})
    project_options(${name}_replay)
    add_test(NAME ${name}_replay COMMAND ${name}_replay "${arg_CORPUS}")
  endif()
  if(BUILD_FUZZERS)
    add_executable(${name} ${arg_SOURCE})
    target_link_libraries(${name} PRIVATE ${arg_LINKS})
    project_options(${name})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()

add_subdirectory(zorvid-core)
add_subdirectory(zorvid-cli)

if(BUILD_TESTING)
  add_executable(zorvid_check_layers "${CMAKE_SOURCE_DIR}/zorvid-cli/testing/check_layers.cpp")
  project_options(zorvid_check_layers)
  get_property(layers GLOBAL PROPERTY ZORVID_LAYERS)
  add_test(NAME zorvid_layering COMMAND zorvid_check_layers --loops ${layers})
  # The checker itself must see a loop: two modules of a planted folder include each other.
  set(planted "${CMAKE_BINARY_DIR}/layering_loop/loop")
  file(WRITE "${planted}/first.h" "#pragma once\n#include \"loop/second.h\"\n")
  file(WRITE "${planted}/second.h" "#pragma once\n")
  file(WRITE "${planted}/second.cpp" "#include \"loop/second.h\"\n#include \"loop/first.h\"\n")
  add_test(NAME zorvid_layering_finds_loops
           COMMAND zorvid_check_layers --loops "loop=${planted}==")
  set_tests_properties(zorvid_layering_finds_loops PROPERTIES PASS_REGULAR_EXPRESSION
                       "include loop: [^\n]*/loop/(first|second) -> [^\n]*/loop/(first|second) -> ")
endif()
