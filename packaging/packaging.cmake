# Installs the program like any desktop application (program, menu entry, icon)
# and lets CPack wrap the same install into a Debian package:
#   cmake --install build [--prefix /usr/local]
#   (cd build && cpack -G DEB)
include(GNUInstallDirs)

install(TARGETS zorvane-weather RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/zorvane-weather.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/zorvane-weather.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

set(WEATHER_PACKAGE_MAINTAINER "Zorvane Weather maintainers <maintainers@zorvane.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvane-weather)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Talvik.Ostrel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop weather display for one city")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The build keeps debug information; the package does not need it.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${WEATHER_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies are read from the binary, so apt pulls in exactly the
# Qt libraries it links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A Song face for the window's "宋体", and the CAs that HTTPS to the service needs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-arphic-uming | fonts-noto-cjk, ca-certificates")
# Follows the summary line; CPack indents it and turns the empty line into a
# paragraph break.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[Shows the current weather and a two-day forecast for one city, fetched over
HTTPS from a HeWeather s6 service and refreshed every few minutes. Lines with
rain are drawn in red, other weather in blue.

The program reads the service's origin from WEATHER_API_BASE and its access
key from MY_WEATHER_KEY; set both in the environment of the desktop session.]=])

include(CPack)
