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

    # The tests' folder drops QT_NO_CAST_FROM_ASCII, which <QString> reads,
    # and Qt 6 defines QT_TESTCASE_SOURCEDIR and _BUILDDIR per folder for
    # whatever links Qt::Test: a test group is one folder's, with or without
    # widgets.
    function(_weather_pch_collect dir)
        get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            get_target_property(links ${target} LINK_LIBRARIES)
            if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
                continue()
            endif()
            if(target STREQUAL "testsupport_widgets" OR "testsupport_widgets" IN_LIST links)
                set(group widget_tests)
            elseif(target STREQUAL "testsupport" OR "testsupport" IN_LIST links)
                # A test without widgets that links Qt Gui (the display
                # set-up's) has QT_GUI_LIB, which <QTest> reads and the
                # group's header lacks: it goes without.
                if("weather_display" IN_LIST links OR "Qt::Gui" IN_LIST links)
                    continue()
                endif()
                set(group tests)
            elseif(type STREQUAL "STATIC_LIBRARY")
                # The header is made with Qt Network's definitions: a library
                # without them (the private folder, the display set-up) would
                # refuse it, and is small enough to go without.
                if(NOT ("Qt::Network" IN_LIST links OR "weather_core" IN_LIST links))
                    continue()
                endif()
                set(group libraries)
            else()
                continue()
            endif()
            if(NOT group STREQUAL "libraries")
                string(MAKE_C_IDENTIFIER "${group}_${dir}" group)
            endif()
            get_property(groups GLOBAL PROPERTY _weather_pch_groups)
            if(NOT group IN_LIST groups)
                set_property(GLOBAL APPEND PROPERTY _weather_pch_groups ${group})
            endif()
            set_property(GLOBAL APPEND PROPERTY _weather_pch_${group} ${target})
        endforeach()
        get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
        foreach(subdir IN LISTS subdirs)
            _weather_pch_collect("${subdir}")
        endforeach()
    endfunction()

    # A library of the group makes the header (the others link it, so it
    # comes first anyway), else its first target; the rest reuse it. A group
    # of one target with a source or two goes without.
    function(_weather_pch_share group)
        get_property(targets GLOBAL PROPERTY _weather_pch_${group})
        list(GET targets 0 host)
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            if(type STREQUAL "STATIC_LIBRARY")
                set(host ${target})
                break()
            endif()
        endforeach()
        list(LENGTH targets count)
        get_target_property(sources ${host} SOURCES)
        list(FILTER sources INCLUDE REGEX "\\.cpp$")
        list(LENGTH sources source_count)
        if(count EQUAL 1 AND source_count LESS 3)
            return()
        endif()
        list(REMOVE_ITEM targets ${host})
        if(group MATCHES "tests")
            target_precompile_headers(${host} PRIVATE ${_weather_pch_tests})
        else()
            target_precompile_headers(${host} PRIVATE ${_weather_pch_common})
        endif()
        foreach(target IN LISTS targets)
            target_precompile_headers(${target} REUSE_FROM ${host})
        endforeach()
    endfunction()

    function(_weather_pch_everywhere)
        _weather_pch_collect("${PROJECT_SOURCE_DIR}")
        get_property(groups GLOBAL PROPERTY _weather_pch_groups)
        foreach(group IN LISTS groups)
            _weather_pch_share(${group})
        endforeach()
    endfunction()
    cmake_language(DEFER CALL _weather_pch_everywhere)
endif()
