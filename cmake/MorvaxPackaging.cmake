# Release packages (cpack in the build tree) of whatever the install rules
# install:
#   Windows: morvax_wrapper-<version>-win64.zip   (bin/, include/, lib/, README)
#   Linux:   morvax_wrapper-<version>-Linux.tar.gz and morvax-wrapper_<version>_<arch>.deb
# The README (and a LICENSE, once the project has one) go in the package's
# top folder; on Linux into share/doc/<package>/.

set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "morvax_wrapper developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Flat C interface to the morvax camera SDK, with a simulated camera and demos")
set(CPACK_PACKAGE_CONTACT "morvax_wrapper developers <morvax-wrapper@localhost>")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_STRIP_FILES OFF)  # the wrapper's machine code is what the tests read
set(CPACK_SOURCE_GENERATOR "")

set(_morvax_documents "${PROJECT_SOURCE_DIR}/README.md")
if(EXISTS "${PROJECT_SOURCE_DIR}/LICENSE")
  list(APPEND _morvax_documents "${PROJECT_SOURCE_DIR}/LICENSE")
  set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
endif()

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  install(FILES ${_morvax_documents} DESTINATION .)
  # The Alpaca server, beside the DLLs it loads.
  if(TARGET morvax_alpaca)
    install(TARGETS morvax_alpaca RUNTIME DESTINATION bin)
    list(APPEND MORVAX_PRODUCTS morvax_alpaca)
  endif()
else()
  set(CPACK_GENERATOR "TGZ;DEB")
  install(FILES ${_morvax_documents} DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/morvax-wrapper")
  # Debian names allow no underscore.
  set(CPACK_DEBIAN_PACKAGE_NAME morvax-wrapper)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  # Installed under /usr (the generator's default; the .tar.gz has no prefix).
  # The system libraries the programs need, found by dpkg-shlibdeps; the
  # package's own libraries satisfy each other.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
      "${CMAKE_BINARY_DIR}/lib")
  # The Python package and the C# binding run with these.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3, python3-numpy, mono-runtime")
endif()
include(CPack)
