# SPDX-License-Identifier: MIT
# Each library exports an include root of its own, generated under
# build/include/<library>/, that holds only what its users may include: a
# link to its room's folder, or to single headers. A library that does not
# link another cannot name that one's headers, so the walls between the
# rooms (docs/architecture.md) fail the build when crossed. Spellings stay
# those of the source tree ("live/gateway.h", "server/https_server.h").

# weather_room(<target> <name> <folder>): <target>'s users include
# "<name>/<header>" from <folder>, and nothing else through it.
function(weather_room target name folder)
    _weather_room_link(${target} "${folder}" "${name}")
endfunction()

# weather_room_headers(<target> <folder> <header>...): <target>'s users
# include each "<header>" from <folder>, and no other header of it.
function(weather_room_headers target folder)
    foreach(header IN LISTS ARGN)
        _weather_room_link(${target} "${folder}/${header}" "${header}")
    endforeach()
endfunction()

function(_weather_room_link target source name)
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set(root "${CMAKE_BINARY_DIR}/include/${target}")
    file(MAKE_DIRECTORY "${root}")
    if(IS_SYMLINK "${root}/${name}")
        file(REMOVE "${root}/${name}")
    endif()
    file(CREATE_LINK "${source}" "${root}/${name}" SYMBOLIC)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
        target_include_directories(${target} INTERFACE "${root}")
    else()
        target_include_directories(${target} PUBLIC "${root}")
    endif()
endfunction()
