# project_options(target): the warning set, -Werror and the sanitizers every target shares.
function(project_options target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
    -Wold-style-cast -Wimplicit-fallthrough
    -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 at -O3 reports impossible overlaps inside std::string's inlined copies, and at -O3
    # (Release) "maybe uninitialized" members of std::string temporaries (aggregates built with
    # {} and strings copied in loops); Debug and RelWithDebInfo keep the second warning.
    target_compile_options(${target} PRIVATE -Wno-restrict
                                             $<$<CONFIG:Release>:-Wno-maybe-uninitialized>)
  endif()
  if(WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${SANITIZE} -fno-omit-frame-pointer
                                             -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${SANITIZE})
    # GCC's flow analysis reports false "maybe uninitialized" values inside the standard
    # library once sanitizer instrumentation is in the code.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()
