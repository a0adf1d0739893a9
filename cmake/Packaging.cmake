# The Debian package qxport-tools_<version>_amd64.deb: what it installs, and CPack's DEB generator to pack it.
# Configured with -DQX_PACKAGE=ON (scripts/package does it); a normal build leaves all of this out, so it needs
# neither rsvg-convert nor the X libraries below.
#
# Why CPack and not dpkg-buildpackage with a debian/ folder: the install() rules below are the only list of what
# goes where, and CPack packs exactly what they install. CPACK_DEBIAN_PACKAGE_SHLIBDEPS runs dpkg-shlibdeps on
# the installed programs, which is the part of debhelper we need for the dependencies. A debian/ folder would add
# control, rules, source/format, an install list and debhelper as a build dependency, and dpkg-buildpackage would
# build and test the whole project (tests, demo, simulator) once more inside it. What debhelper would do besides
# (stripping, compressing manual pages and the changelog, the hardening flags) is a few lines here and in
# scripts/package.

option(QX_PACKAGE "Install rules and CPack settings of the Debian package" OFF)
if(NOT QX_PACKAGE)
    return()
endif()

include(GNUInstallDirs)

# Debian's version of the package: 3.6.0 -> 3.6; a patch release keeps its third number (3.6.1).
set(QX_PACKAGE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
if(PROJECT_VERSION_PATCH)
    string(APPEND QX_PACKAGE_VERSION ".${PROJECT_VERSION_PATCH}")
endif()
# The date of this release, as the metainfo and the manual pages give it. packaging/changelog has its own entry.
set(QX_RELEASE_DATE "2026-12-13")
set(QX_APP_ID "com.qxport.Tools")
set(QX_PKG_DIR "${CMAKE_CURRENT_SOURCE_DIR}/packaging")
set(QX_PKG_OUT "${CMAKE_CURRENT_BINARY_DIR}/packaging")
set(QX_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/qxport-tools")
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The package builds only what it holds (target qx_package), not the tests, the demo or the benchmarks.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

find_program(QX_GZIP gzip REQUIRED)
find_program(QX_RSVG_CONVERT rsvg-convert REQUIRED)

# JUCE opens these X libraries at run time (dlopen), so no tool can find them in the window's executable. The
# packaged window links them (listed in its DT_NEEDED), so that dpkg-shlibdeps derives their packages like those
# of every other library, and ldd shows them. The same six scripts/test preloads for the leak check.
set(QX_X_LIBRARIES libX11.so.6 libXext.so.6 libXcursor.so.1 libXinerama.so.1 libXrender.so.1 libXrandr.so.2)

# Installs a program under its Debian name with its manual page (packaging/man/<name>.1 with @QX_PACKAGE_VERSION@
# and @QX_RELEASE_DATE@ filled in, gzip-compressed).
# CPACK_STRIP_FILES strips what install(TARGETS) installs; a renamed program is stripped here, as dh_strip would.
function(qx_package_program target name)
    install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${name})
    install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
            execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${name}\" COMMAND_ERROR_IS_FATAL ANY)
        endif()")
    configure_file(${QX_PKG_DIR}/man/${name}.1 ${QX_PKG_OUT}/man/${name}.1 @ONLY)
    add_custom_command(OUTPUT ${QX_PKG_OUT}/man/${name}.1.gz
        COMMAND ${QX_GZIP} -9n -c ${QX_PKG_OUT}/man/${name}.1 > ${QX_PKG_OUT}/man/${name}.1.gz
        DEPENDS ${QX_PKG_OUT}/man/${name}.1)
    install(FILES ${QX_PKG_OUT}/man/${name}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    set_property(GLOBAL APPEND PROPERTY QX_PACKAGED_TARGETS ${target})
    set_property(GLOBAL APPEND PROPERTY QX_PACKAGED_BINARIES ${name})
    set_property(GLOBAL APPEND PROPERTY QX_PACKAGED_FILES ${QX_PKG_OUT}/man/${name}.1.gz)
endfunction()

qx_package_program(qxport_tools qxport-tools)
if(TARGET qxport_cli)
    qx_package_program(qxport_cli qxport)
endif()
if(TARGET qxport_sim_alsa)
    qx_package_program(qxport_sim_alsa qxport-sim)
endif()

foreach(lib ${QX_X_LIBRARIES})
    string(MAKE_C_IDENTIFIER "QX_LIB_${lib}" var)
    find_library(${var} NAMES ${lib} REQUIRED)
    target_link_libraries(qxport_tools PRIVATE "-Wl,--push-state,--no-as-needed" ${${var}} "-Wl,--pop-state")
endforeach()

# Desktop entry, AppStream metainfo (the binaries it provides are the ones packaged).
get_property(QX_PACKAGED_BINARIES GLOBAL PROPERTY QX_PACKAGED_BINARIES)
set(QX_PROVIDES "")
foreach(name ${QX_PACKAGED_BINARIES})
    string(APPEND QX_PROVIDES "    <binary>${name}</binary>\n")
endforeach()
configure_file(${QX_PKG_DIR}/${QX_APP_ID}.metainfo.xml ${QX_PKG_OUT}/${QX_APP_ID}.metainfo.xml @ONLY)
install(FILES ${QX_PKG_DIR}/${QX_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${QX_PKG_OUT}/${QX_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Icons: every size drawn from the one SVG source.
add_custom_command(OUTPUT ${QX_PKG_OUT}/icons.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${QX_PKG_OUT}/icons
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/make-icons ${QX_PKG_DIR}/icons/${QX_APP_ID}.svg ${QX_PKG_OUT}/icons
    COMMAND ${CMAKE_COMMAND} -E touch ${QX_PKG_OUT}/icons.stamp
    DEPENDS ${QX_PKG_DIR}/icons/${QX_APP_ID}.svg ${CMAKE_CURRENT_SOURCE_DIR}/scripts/make-icons)
install(DIRECTORY ${QX_PKG_OUT}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# Licence and changelog.
add_custom_command(OUTPUT ${QX_PKG_OUT}/changelog.gz
    COMMAND ${QX_GZIP} -9n -c ${QX_PKG_DIR}/changelog > ${QX_PKG_OUT}/changelog.gz
    DEPENDS ${QX_PKG_DIR}/changelog)
install(FILES ${QX_PKG_DIR}/copyright ${QX_PKG_OUT}/changelog.gz DESTINATION ${QX_DOC_DIR})

# What the package holds, built by the target qx_package.
get_property(QX_PACKAGED_TARGETS GLOBAL PROPERTY QX_PACKAGED_TARGETS)
get_property(QX_PACKAGED_FILES GLOBAL PROPERTY QX_PACKAGED_FILES)
add_custom_target(qx_package DEPENDS ${QX_PACKAGED_FILES} ${QX_PKG_OUT}/icons.stamp ${QX_PKG_OUT}/changelog.gz)
add_dependencies(qx_package ${QX_PACKAGED_TARGETS})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qxport-tools)
set(CPACK_PACKAGE_VERSION ${QX_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "QxPORT Tools maintainers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "QxPORT Tools maintainers <maintainers@qxport.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://qxport.example/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The one dependency written by hand, as no library brings it: JUCE draws text with the fonts that
# /etc/fonts/fonts.conf names, a file it reads itself (not through libfontconfig). fontconfig-config holds that file
# and depends on a font (fonts-dejavu-core first). Without it the window shows no text at all.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fontconfig-config")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[configure QxPORT USB MIDI interfaces
QxPORT Tools finds a Q2PORT, Q4PORT, Q6PORT or Q8PORT Pro USB MIDI
interface by its MIDI port names, identifies it, reads and edits its MIDI
routing and MIDI filters, and upgrades its firmware through the
interface's bootloader. Everything it says to the interface is MIDI System
Exclusive on the interface's own ports.]])
include(CPack)
