# What `cmake --install` puts under the prefix, and the Debian package made
# from it with `cpack -G DEB`. Components:
#   plugin  the plug-in and its UI module, <libdir>/thinning/ (what every host loads)
#   thin    the command-line host with its man page and bash completion
#   dev     the boundary headers, thinning.pc and the embedding example
# Tests and benchmarks have no install rules: they are never installed.

# Hosts dlopen these; nothing executes them.
set(thinning_library_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS thinning
  LIBRARY DESTINATION ${THINNING_PLUGIN_INSTALL_DIR} COMPONENT plugin
  PERMISSIONS ${thinning_library_permissions})
if(TARGET thinning_ui)
  install(TARGETS thinning_ui
    LIBRARY DESTINATION ${THINNING_PLUGIN_INSTALL_DIR} COMPONENT plugin
    PERMISSIONS ${thinning_library_permissions})
endif()

if(TARGET thin)
  install(TARGETS thin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT thin)
  # The man page names the configured layout; Debian expects it compressed.
  find_program(THINNING_GZIP gzip REQUIRED)
  configure_file(host/thin.1.in ${CMAKE_CURRENT_BINARY_DIR}/thin.1 @ONLY)
  set(man_page ${CMAKE_CURRENT_BINARY_DIR}/thin.1.gz)
  add_custom_command(OUTPUT ${man_page}
    COMMAND ${THINNING_GZIP} -9 -n -c ${CMAKE_CURRENT_BINARY_DIR}/thin.1 > ${man_page}
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/thin.1 VERBATIM)
  add_custom_target(thin_man_page ALL DEPENDS ${man_page})
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT thin)
  install(FILES host/thin.bash-completion RENAME thin
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT thin)
endif()

install(FILES include/thinning/filter_plugin.h include/thinning/keys.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/thinning COMPONENT dev)
# Paths relative to the .pc file's own folder, so that the file stays right
# under any --prefix given at install time and in a relocated package.
file(RELATIVE_PATH thinning_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
  ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" thinning_pc_to_prefix "${thinning_pc_to_prefix}")
configure_file(cmake/thinning.pc.in ${CMAKE_CURRENT_BINARY_DIR}/thinning.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/thinning.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
install(FILES examples/embed.c DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT dev)

# The Debian packages, prefix /usr: `thinning` holds the plug-in, thin and
# what a developer needs; the GIMP plug-in goes in a package of its own, so
# that installing thin does not pull in GIMP's libraries.
set(THINNING_PACKAGE_MAINTAINER "Thinning maintainers <thinning@example.org>"
  CACHE STRING "Maintainer named in the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME thinning)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "morphological thinning of black-and-white images")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A filter plug-in that thins the shapes of 1-bit images down to lines
(sequential hit-or-miss thinning, on every processor core), with thin, a
command-line host that thins PNG, TIFF and PBM files. The lines are not always
one pixel wide: some stay two pixels wide, and some 2 x 2 blocks stay black.
The plug-in is a shared library any host can load with dlopen; the package
also holds its C header, a pkg-config file and an embedding example.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${THINNING_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_THINNING_PACKAGE_NAME thinning)
# CPack gives a package with libraries under /usr/lib a postinst and a postrm
# that run ldconfig. Ours sit in a private folder ldconfig never reads, and a
# postrm keeps a removed package listed ("rc") until it is purged. Naming both
# scripts as control files that do not exist is how CPack is told to make
# neither: it notes each as missing and the package has no scripts.
set(CPACK_DEBIAN_THINNING_PACKAGE_CONTROL_EXTRA
  "${CMAKE_CURRENT_BINARY_DIR}/no-maintainer-scripts/postinst"
  "${CMAKE_CURRENT_BINARY_DIR}/no-maintainer-scripts/postrm")
set(CPACK_DEBIAN_GIMP_PACKAGE_NAME gimp-plugin-thinning)
set(CPACK_DEBIAN_GIMP_DESCRIPTION "GIMP 2.10 plug-in for morphological thinning.
Filters > Generic > Morphological Thinning: thins the black shapes of a
layer or selection with the thinning plug-in, which this package carries.")
include(CPack)
foreach(component plugin thin dev)
  cpack_add_component(${component} GROUP thinning)
endforeach()
cpack_add_component_group(thinning)
if(TARGET thinning_gimp)
  cpack_add_component(gimp GROUP gimp)
  cpack_add_component_group(gimp)
endif()
