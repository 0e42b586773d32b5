# packaging.cmake: what `cpack` makes of an installed Varnok.
#
#   Linux:   cpack -G DEB  -> varnok_VERSION_ARCH.deb (the program, its manual
#            page, the Wycheproof selection, the copyright file)
#   Windows: cpack -G ZIP  -> varnok-VERSION-win64.zip (Varnok.exe, the README,
#            the manual page as text, the Wycheproof selection beside the
#            program)
#
# scripts/release.sh makes both from a clean tree.
set(CPACK_PACKAGE_NAME varnok)
set(CPACK_PACKAGE_VENDOR "Varnok developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "test a key storage provider, a PKCS#11 token or a KSP")
set(CPACK_STRIP_FILES TRUE)
set(VARNOK_PACKAGE_MAINTAINER "Varnok developers <varnok@lists.varnok.org>"
    CACHE STRING "The maintainer a package names, with an e-mail address")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME varnok-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VARNOK_PACKAGE_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The dependencies are the shared libraries the program really links, as
  # dpkg-shlibdeps reads them off the binary.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Tokens to test are the user's choice, not something the program needs.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "softhsm2, p11-kit-modules")
  # The synopsis is the summary above; this is the extended description.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Varnok lists the key storage providers of a machine, the algorithms and keys
of one provider, and runs fixed functional tests against it: key lifecycle
and properties, key import and export, encryption and decryption, secret
agreement and digital signatures. Every call it makes is shown on a status
line with the provider's answer.
.
On Linux its providers are a software key store of its own on OpenSSL 3 and
every PKCS#11 token that p11-kit reaches (smart cards, HSMs, TPM tokens,
SoftHSM2). It also checks a provider against Project Wycheproof's test
vectors, which the package carries.")
  # Debian wants the manual page and the changelog compressed at the highest
  # level, without a time stamp; cpack stages the files first.
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_compress.cmake)
endif()

include(CPack)
