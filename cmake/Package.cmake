# A Debian package of what `cmake --install` puts under /usr:  cmake --build build --target package
#
# The shared libraries the binaries link come from dpkg-shlibdeps. JUCE opens the X11 libraries
# and libjack itself at run time (dlopen), which no tool can see, so those are named here: X11
# and its extension library are needed for the window at all, the rest only for a feature.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Corvane developers")
# Debian requires a mail address in the maintainer field and Corvane has none: the reserved
# top-level domain .invalid (RFC 2606) says so in the form Debian's tools accept.
set(CPACK_PACKAGE_CONTACT "The Corvane developers <none@corvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "carries live audio between machines on a local network")
# The extended description: CPack indents each line itself and puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Corvane sends single channels of live audio between machines on a local
network with as little delay as possible. Each output route sends one input
channel of the audio interface, block by block, as UDP datagrams of 16-bit
samples to a peer; each input route listens on a UDP port and plays what
arrives into one output channel. It works with JACK, PipeWire and ALSA.

Corvane is meant for a trusted local network: an input route accepts
datagrams from any host that can reach its port, with no sender check and no
encryption.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libx11-6, libxext6")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libjack-jackd2-0 | libjack-0.125, libxcursor1, libxinerama1, libxrandr2, libxrender1")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "jackd2 | pipewire-jack, zenity | kdialog, wireshark")
# Files under /usr only, owned by root, with the md5sums dpkg checks.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# corvane-headless comes in the same package.
string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "

corvane-headless runs a session saved by the app on a machine with no
screen, started with the machine by a systemd user unit.")
include(CPack)
