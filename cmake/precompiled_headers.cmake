# SPDX-License-Identifier: MIT
# -DWEATHER_PCH=ON (GCC): the Qt and standard headers nearly every source
# includes are compiled once per build tree and reused, which takes about a
# third off a full build. CI turns it on for the Qt 6 and sanitizer trees; the
# default build leaves it off, so a source that forgets an include still fails
# there.
#
# One header is shared by every target whose flags match it, since GCC only
# takes a precompiled header made with the same definitions of the macros it
# reads: one for the program's and the service's static libraries, one for
# the tests without widgets and one for those with them (<QTest> reads
# QT_WIDGETS_LIB), each test group with its support library. The programs
# themselves are a file or two each and go without.
option(WEATHER_PCH "Precompile the common Qt headers (GCC only)" OFF)

if(WEATHER_PCH AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(STATUS "WEATHER_PCH: precompiled headers only with GCC; building without")
elseif(WEATHER_PCH)
    set(_weather_pch_common
        <QByteArray> <QDateTime> <QDir> <QElapsedTimer> <QFile> <QHash> <QJsonArray>
        <QJsonDocument> <QJsonObject> <QJsonValue> <QList> <QNetworkAccessManager>
        <QNetworkReply> <QObject> <QProcess> <QSslCertificate> <QSslConfiguration> <QSslKey>
        <QSslSocket> <QString> <QStringList> <QTcpServer> <QTimer> <QUrl>
        <functional> <memory> <optional> <vector>)
    set(_weather_pch_tests ${_weather_pch_common} <QSignalSpy> <QTemporaryDir> <QTest>)

    # The tests' folder drops QT_NO_CAST_FROM_ASCII, which <QString> reads:
    # its libraries go with its tests.
    function(_weather_pch_collect dir)
        get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            get_target_property(links ${target} LINK_LIBRARIES)
            if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
                continue()
            endif()
            if(target STREQUAL "testsupport_widgets" OR "testsupport_widgets" IN_LIST links)
                set_property(GLOBAL APPEND PROPERTY _weather_pch_widget_tests ${target})
            elseif(target STREQUAL "testsupport" OR "testsupport" IN_LIST links)
                set_property(GLOBAL APPEND PROPERTY _weather_pch_tests ${target})
            elseif(type STREQUAL "STATIC_LIBRARY")
                set_property(GLOBAL APPEND PROPERTY _weather_pch_libraries ${target})
            endif()
        endforeach()
        get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
        foreach(subdir IN LISTS subdirs)
            _weather_pch_collect("${subdir}")
        endforeach()
    endfunction()

    # A library of the group makes the header (the others link it, so it
    # comes first anyway), the rest reuse it.
    function(_weather_pch_share group)
        get_property(targets GLOBAL PROPERTY _weather_pch_${group})
        set(host "")
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            if(type STREQUAL "STATIC_LIBRARY")
                set(host ${target})
                break()
            endif()
        endforeach()
        if(NOT host)
            return()
        endif()
        list(REMOVE_ITEM targets ${host})
        target_precompile_headers(${host} PRIVATE ${ARGN})
        foreach(target IN LISTS targets)
            target_precompile_headers(${target} REUSE_FROM ${host})
        endforeach()
    endfunction()

    function(_weather_pch_everywhere)
        _weather_pch_collect("${PROJECT_SOURCE_DIR}")
        _weather_pch_share(libraries ${_weather_pch_common})
        _weather_pch_share(tests ${_weather_pch_tests})
        _weather_pch_share(widget_tests ${_weather_pch_tests})
    endfunction()
    cmake_language(DEFER CALL _weather_pch_everywhere)
endif()
