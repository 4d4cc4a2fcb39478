# Installation as a desktop application, and the Debian package built from it by CPack:
#   cmake --install <build> [--prefix DIR]      the files below, under DIR (default /usr/local)
#   cpack --config <build>/CPackConfig.cmake    dosarin_<version>-<release>_<arch>.deb, for /usr
# scripts/package does both with Debian's hardening flags and checks the result with lintian.
#
# Installed: bin/dosarin, bin/dosarin-cloud (the reference cloud service, started by
# nothing), the launcher share/applications/com.dosarin.Dosarin.desktop, the icon in the
# hicolor theme (SVG and PNG 48 to 256), the AppStream file share/metainfo/, manual pages,
# and the Debian copyright file and changelog under share/doc/dosarin.
include(GNUInstallDirs)

set(DOSARIN_RELEASE_DATE 2026-12-14)
set(DOSARIN_PACKAGE_RELEASE 1)
set(DOSARIN_PACKAGE_VERSION ${PROJECT_VERSION}-${DOSARIN_PACKAGE_RELEASE})
set(DOSARIN_MAINTAINER "Dosarin <support@dosarin.com>")
set(DOSARIN_APP_ID com.dosarin.Dosarin)
execute_process(COMMAND date -u -R -d "${DOSARIN_RELEASE_DATE} 12:00:00"
                OUTPUT_VARIABLE DOSARIN_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE)

set(pkg_src ${CMAKE_SOURCE_DIR}/packaging/linux)
set(pkg_out ${CMAKE_BINARY_DIR}/packaging)
configure_file(${pkg_src}/${DOSARIN_APP_ID}.metainfo.xml.in ${pkg_out}/${DOSARIN_APP_ID}.metainfo.xml @ONLY)
configure_file(${pkg_src}/changelog.in ${pkg_out}/changelog.Debian @ONLY)
configure_file(${pkg_src}/dosarin.1.in ${pkg_out}/dosarin.1 @ONLY)
configure_file(${pkg_src}/dosarin-cloud.1.in ${pkg_out}/dosarin-cloud.1 @ONLY)

# Debian wants the changelog and manual pages compressed with gzip -9n (no name, no time
# stamp, so the package is reproducible).
set(gz_outputs)
foreach(f changelog.Debian dosarin.1 dosarin-cloud.1)
  add_custom_command(OUTPUT ${pkg_out}/${f}.gz
                     COMMAND gzip -9nkf ${pkg_out}/${f}
                     DEPENDS ${pkg_out}/${f}
                     VERBATIM)
  list(APPEND gz_outputs ${pkg_out}/${f}.gz)
endforeach()
add_custom_target(dosarin_install_files ALL DEPENDS ${gz_outputs})

install(TARGETS dosarin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET dosarin-cloud)
  install(TARGETS dosarin-cloud RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${pkg_src}/${DOSARIN_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${pkg_out}/${DOSARIN_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/${DOSARIN_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 48 64 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/${DOSARIN_APP_ID}-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${DOSARIN_APP_ID}.png)
endforeach()
install(FILES ${pkg_out}/dosarin.1.gz ${pkg_out}/dosarin-cloud.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${pkg_src}/copyright ${pkg_out}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/dosarin)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dosarin)
set(CPACK_PACKAGE_VENDOR Dosarin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${DOSARIN_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pharmacy patients, prescriptions and refill reminders")
set(CPACK_PACKAGE_DESCRIPTION
    "Dosarin helps the staff of a community pharmacy look after their patients.
Staff sign in with the pharmacy's account, register patients with a caregiver
and a prescription, and get an audible alarm with an on-screen panel when a
follow-up or refill call falls due. Phone numbers are stored encrypted and
shown masked; new records are uploaded to the pharmacy's cloud service.
.
The package also holds dosarin-cloud, a reference cloud service for
demonstrations and tests, which nothing starts.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${DOSARIN_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${DOSARIN_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://dosarin.com)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
