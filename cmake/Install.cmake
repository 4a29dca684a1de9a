# Installs the app where a Linux desktop finds it: the binary, its desktop entry and its icons
# in the hicolor theme, all named after one reverse-DNS id.
include(GNUInstallDirs)
set(CORVANE_APP_ID org.corvane.Corvane)
set(_linux_packaging "${CMAKE_CURRENT_LIST_DIR}/../packaging/linux")

# `corvane` on PATH is a small launcher that picks the audio system (PipeWire's JACK library on
# a PipeWire desktop with no JACK server) and then runs the app, which lives in lib/corvane.
# The app itself takes no options and reads no environment of its own.
set(CORVANE_PIPEWIRE_JACK_DIR "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pipewire-0.3/jack")
configure_file("${_linux_packaging}/audio-system.sh.in" "${CMAKE_CURRENT_BINARY_DIR}/packaging/audio-system.sh" @ONLY)
if(TARGET Corvane)
    install(TARGETS Corvane RUNTIME DESTINATION lib/corvane)
    install(PROGRAMS "${_linux_packaging}/corvane.sh" DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME corvane)
    install(FILES "${CMAKE_CURRENT_BINARY_DIR}/packaging/audio-system.sh" DESTINATION lib/corvane)

    # The same layout in the build folder, for scripts/run.sh: stage/bin/corvane (the launcher)
    # runs stage/lib/corvane/corvane, a link to the app just built.
    set(_stage "${CMAKE_CURRENT_BINARY_DIR}/stage")
    add_custom_command(OUTPUT "${_stage}/bin/corvane" "${_stage}/lib/corvane/audio-system.sh"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${_stage}/bin" "${_stage}/lib/corvane"
        COMMAND "${CMAKE_COMMAND}" -E copy "${_linux_packaging}/corvane.sh" "${_stage}/bin/corvane"
        COMMAND "${CMAKE_COMMAND}" -E copy "${CMAKE_CURRENT_BINARY_DIR}/packaging/audio-system.sh" "${_stage}/lib/corvane/audio-system.sh"
        COMMAND "${CMAKE_COMMAND}" -E create_symlink "$<TARGET_FILE:Corvane>" "${_stage}/lib/corvane/corvane"
        DEPENDS "${_linux_packaging}/corvane.sh" "${CMAKE_CURRENT_BINARY_DIR}/packaging/audio-system.sh"
        VERBATIM)
    add_custom_target(corvane_stage ALL DEPENDS "${_stage}/bin/corvane" "${_stage}/lib/corvane/audio-system.sh")
    add_dependencies(corvane_stage Corvane)
endif()

install(FILES "${_linux_packaging}/${CORVANE_APP_ID}.desktop"
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# Each size folder of packaging/linux/icons/hicolor maps onto share/icons/hicolor as it is.
install(DIRECTORY "${_linux_packaging}/icons/hicolor/"
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor
    FILES_MATCHING PATTERN "${CORVANE_APP_ID}.png" PATTERN "${CORVANE_APP_ID}.svg")

# The AppStream description software centres show, and what Debian wants beside every package:
# its copyright, its changelog and its manual pages.
install(FILES "${_linux_packaging}/${CORVANE_APP_ID}.metainfo.xml"
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(_doc_build "${CMAKE_CURRENT_BINARY_DIR}/packaging-doc")
file(MAKE_DIRECTORY "${_doc_build}")
foreach(_page corvane.1 corvane-probe.1)
    add_custom_command(OUTPUT "${_doc_build}/${_page}.gz"
        COMMAND gzip -9n -c "${_linux_packaging}/${_page}" > "${_doc_build}/${_page}.gz"
        DEPENDS "${_linux_packaging}/${_page}" VERBATIM)
    list(APPEND _doc_outputs "${_doc_build}/${_page}.gz")
    install(FILES "${_doc_build}/${_page}.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
add_custom_command(OUTPUT "${_doc_build}/changelog.gz"
    COMMAND gzip -9n -c "${_linux_packaging}/changelog" > "${_doc_build}/changelog.gz"
    DEPENDS "${_linux_packaging}/changelog" VERBATIM)
list(APPEND _doc_outputs "${_doc_build}/changelog.gz")
add_custom_target(corvane_packaging_doc ALL DEPENDS ${_doc_outputs})
install(FILES "${_doc_build}/changelog.gz" "${_linux_packaging}/copyright"
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/corvane)
# The diagnostics companion and the Wireshark dissector go with the app. Wireshark looks for
# Lua plugins in lib/<triplet>/wireshark/plugins below /usr (Debian's global folder, where the
# package puts it) and in ~/.local/lib/wireshark/plugins (a user's own), so the folder is chosen
# when installing, from the prefix of that install (CPack stages the package's /usr below a
# folder of its own, hence the match on the end); CORVANE_WIRESHARK_PLUGIN_DIR overrides it.
if(TARGET corvane_probe)
    install(TARGETS corvane_probe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
set(CORVANE_WIRESHARK_PLUGIN_DIR "" CACHE PATH
    "Where the Wireshark dissector is installed (relative to the prefix unless absolute); empty: chosen from the prefix")
# Build folders configured before the folder was chosen at install time still hold the old
# default in their cache, which would pin the dissector outside Debian's folder.
if(CORVANE_WIRESHARK_PLUGIN_DIR STREQUAL "${CMAKE_INSTALL_LIBDIR}/wireshark/plugins")
    set_property(CACHE CORVANE_WIRESHARK_PLUGIN_DIR PROPERTY VALUE "")
endif()
set(_dissector "${CMAKE_CURRENT_LIST_DIR}/../packaging/wireshark/corvane.lua")
if(CORVANE_WIRESHARK_PLUGIN_DIR)
    install(FILES "${_dissector}" DESTINATION ${CORVANE_WIRESHARK_PLUGIN_DIR})
else()
    install(CODE "
        if(CMAKE_INSTALL_PREFIX MATCHES \"(^|/)usr$\" AND NOT \"${CMAKE_LIBRARY_ARCHITECTURE}\" STREQUAL \"\")
            set(_plugins \"lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/plugins\")
        else()
            set(_plugins lib/wireshark/plugins)
        endif()
        file(INSTALL \"${_dissector}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${_plugins}\")")
endif()

# corvane-headless, its manual page, and the systemd user unit template that starts it with the
# machine (user units live in lib/systemd/user below the prefix: /usr/lib/systemd/user in the
# package).
if(TARGET corvane_headless)
    install(TARGETS corvane_headless RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
add_custom_command(OUTPUT "${_doc_build}/corvane-headless.1.gz"
    COMMAND gzip -9n -c "${_linux_packaging}/corvane-headless.1" > "${_doc_build}/corvane-headless.1.gz"
    DEPENDS "${_linux_packaging}/corvane-headless.1" VERBATIM)
add_custom_target(corvane_headless_doc ALL DEPENDS "${_doc_build}/corvane-headless.1.gz")
install(FILES "${_doc_build}/corvane-headless.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES "${_linux_packaging}/corvane-headless@.service" DESTINATION lib/systemd/user)
