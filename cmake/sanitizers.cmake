# SPDX-License-Identifier: MIT
# Sanitizer builds of the whole tree, each in a build directory of its own:
#   -DWEATHER_ASAN_UBSAN=ON  AddressSanitizer (leak checking on) and
#                            UndefinedBehaviorSanitizer, any report fatal
#   -DWEATHER_TSAN=ON        ThreadSanitizer
#   -DWEATHER_FUZZ=ON        clang only: libFuzzer instrumentation with ASan and
#                            UBSan, and the fuzz targets under fuzz/
# Every executable gets the runtime options and the suppressions of Qt's own
# known reports compiled in (cmake/sanitizer_options.cpp), so ctest and a
# plain run behave the same without any environment.
option(WEATHER_ASAN_UBSAN "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(WEATHER_TSAN "Build with ThreadSanitizer" OFF)
option(WEATHER_FUZZ "Build the libFuzzer targets (clang)" OFF)

set(_weather_sanitizers 0)
foreach(_option WEATHER_ASAN_UBSAN WEATHER_TSAN WEATHER_FUZZ)
    if(${_option})
        math(EXPR _weather_sanitizers "${_weather_sanitizers} + 1")
    endif()
endforeach()
if(_weather_sanitizers GREATER 1)
    message(FATAL_ERROR "WEATHER_ASAN_UBSAN, WEATHER_TSAN and WEATHER_FUZZ each need a build directory of their own")
endif()

if(WEATHER_ASAN_UBSAN)
    set(_weather_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all
        -fno-omit-frame-pointer)
elseif(WEATHER_TSAN)
    set(_weather_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(WEATHER_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "WEATHER_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
    endif()
    set(_weather_sanitize_flags -fsanitize=fuzzer-no-link,address,undefined
        -fno-sanitize-recover=all -fno-omit-frame-pointer)
endif()

if(_weather_sanitizers GREATER 0)
    # -O1 and line tables only, whatever the build type: the optimisation the
    # sanitizers' own documentation suggests, and a report still names each
    # frame's function, file and line. At -O2 instrumented code takes half
    # again as long to build (measured on two cores: the AddressSanitizer
    # tree in 159 s at -O2, 101 s at -O1).
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        set(_weather_sanitizer_extra -O1 -gline-tables-only)
    else()
        # GCC's instrumented code makes it see a std::optional<QByteArray>
        # member "maybe used uninitialized" where the normal build, which
        # keeps the warning, does not.
        set(_weather_sanitizer_extra -O1 -g1 -Wno-maybe-uninitialized)
    endif()
    add_compile_options(${_weather_sanitize_flags} ${_weather_sanitizer_extra})
    add_link_options(${_weather_sanitize_flags})
    if(CMAKE_VERSION VERSION_LESS 3.19)
        message(FATAL_ERROR "sanitizer builds need CMake 3.19 or later")
    endif()

    # Once every directory is read: the options file into each executable.
    function(_weather_sanitizer_options_into dir)
        get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            if(type STREQUAL "EXECUTABLE")
                target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/sanitizer_options.cpp")
            endif()
        endforeach()
        get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
        foreach(subdir IN LISTS subdirs)
            _weather_sanitizer_options_into("${subdir}")
        endforeach()
    endfunction()
    function(_weather_sanitizer_options_everywhere)
        _weather_sanitizer_options_into("${PROJECT_SOURCE_DIR}")
    endfunction()
    cmake_language(DEFER CALL _weather_sanitizer_options_everywhere)
endif()
