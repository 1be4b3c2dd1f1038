# SPDX-License-Identifier: MIT
# Installs the program like any desktop application and lets CPack wrap the
# same install into a Debian package:
#   cmake --install build [--prefix /usr/local]
#   (cd build && cpack -G DEB)
#
# Layout: the launcher is the zorvane-weather command on PATH; the window and
# the live-only service it starts live in libexec/zorvane-weather, where the
# launcher looks for them relative to itself.
include(GNUInstallDirs)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(weather_libexec ${CMAKE_INSTALL_LIBEXECDIR}/zorvane-weather)
set(weather_doc ${CMAKE_INSTALL_DATADIR}/doc/zorvane-weather)

# Full RELRO for what the package installs, as Debian builds do.
foreach(target zorvane-weather-installed zorvane-weather weather-live-service)
    target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now)
endforeach()

install(TARGETS zorvane-weather-installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS zorvane-weather weather-live-service RUNTIME DESTINATION ${weather_libexec})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/org.zorvane.Weather.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/zorvane-weather.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/org.zorvane.Weather.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${weather_doc})

# Debian wants the manual page and the changelog compressed, reproducibly
# (-n: no name or time stamp in the header).
set(weather_gzipped)
foreach(pair "zorvane-weather.1;zorvane-weather.1.gz" "changelog;changelog.gz")
    list(GET pair 0 source)
    list(GET pair 1 target)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/${target}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
        COMMAND gzip -9n -c ${CMAKE_CURRENT_LIST_DIR}/${source} > ${PROJECT_BINARY_DIR}/packaging/${target}
        DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${source}
        VERBATIM)
    list(APPEND weather_gzipped ${PROJECT_BINARY_DIR}/packaging/${target})
endforeach()
add_custom_target(packaging_docs ALL DEPENDS ${weather_gzipped})
install(FILES ${PROJECT_BINARY_DIR}/packaging/zorvane-weather.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${weather_doc})

set(WEATHER_PACKAGE_MAINTAINER "Zorvane Weather maintainers <maintainers@zorvane.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvane-weather)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Talvik.Ostrel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop weather display for one city")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The build keeps debug information; the package does not need it.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${WEATHER_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# 0644 for md5sums and the other control files, as dpkg-deb expects.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Library dependencies are read from the binaries, so apt pulls in exactly the
# Qt libraries they link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The gateway makes its local CA with openssl and checks Open-Meteo's
# certificate against the system's CAs.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssl, ca-certificates")
# A Song face for the window's "宋体", and Qt's Wayland platform plugin: without
# it a Wayland session shows the window through Xwayland, or not at all where
# there is no X (the program then says which package is missing).
if(QT_MAJOR_VERSION EQUAL 5)
    set(weather_wayland_plugin qtwayland5)
else()
    set(weather_wayland_plugin qt6-wayland)
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-arphic-uming | fonts-noto-cjk, ${weather_wayland_plugin}")
# Follows the summary line; CPack indents it and turns the empty line into a
# paragraph break.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[Shows the current weather and a two-day forecast for one city, refreshed
every few minutes. Lines with rain are drawn in red, other weather in blue.

Started from the menu with no settings, it runs a small gateway on
127.0.0.1 that fetches live weather from Open-Meteo (CC BY 4.0 data). With
WEATHER_API_BASE and MY_WEATHER_KEY set, it talks to that HeWeather s6
service instead.]=])

include(CPack)
