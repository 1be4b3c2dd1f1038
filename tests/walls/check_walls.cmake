# SPDX-License-Identifier: MIT
# Builds each wall probe (target=forbidden header, in PROBES); each must
# fail, and at its forbidden header: a probe that fails anywhere else says
# nothing about the wall.
set(crossed "")
foreach(probe IN LISTS PROBES)
    string(REPLACE "=" ";" probe "${probe}")
    list(GET probe 0 target)
    list(GET probe 1 forbidden)
    execute_process(COMMAND ${CMAKE_COMMAND} --build "${BUILD_DIR}" --target ${target}
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    string(REPLACE "." "\\." pattern "${forbidden}")
    if(status EQUAL 0)
        string(APPEND crossed "${target}: ${forbidden} is in reach\n")
    elseif(NOT output MATCHES "${pattern}(: No such file or directory|' file not found)")
        string(APPEND crossed "${target} failed elsewhere:\n${output}\n")
    else()
        message(STATUS "${target}: ${forbidden} out of reach")
    endif()
endforeach()
if(crossed)
    message(FATAL_ERROR "${crossed}")
endif()
