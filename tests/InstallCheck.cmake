# Installs a build into a scratch prefix and checks that a Linux desktop would find Corvane:
# the corvane command (the launcher in bin, the app and its audio-system choice in lib/corvane),
# a valid desktop entry whose StartupWMClass is the X11 class JUCE gives the window
# (the application name), the icon in every hicolor size, corvane-probe and the Wireshark
# dissector.
# Run as: cmake -DBUILD_DIR=<build folder> -DPREFIX=<scratch folder> -P InstallCheck.cmake
set(app_id org.corvane.Corvane)
file(REMOVE_RECURSE "${PREFIX}")

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
    RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

set(expected bin/corvane lib/corvane/corvane lib/corvane/audio-system.sh share/applications/${app_id}.desktop share/icons/hicolor/scalable/apps/${app_id}.svg)
foreach(size 16 24 32 48 64 128 256 512)
    list(APPEND expected share/icons/hicolor/${size}x${size}/apps/${app_id}.png)
endforeach()
list(APPEND expected bin/corvane-probe)
# corvane-headless, its manual page and its systemd user unit template.
list(APPEND expected bin/corvane-headless share/man/man1/corvane-headless.1.gz lib/systemd/user/corvane-headless@.service)
foreach(f IN LISTS expected)
    if(NOT EXISTS "${PREFIX}/${f}")
        message(FATAL_ERROR "not installed: ${f}")
    endif()
endforeach()

# The dissector, where Wireshark looks for Lua plugins below the prefix (lib/ or lib/<triplet>/).
file(GLOB_RECURSE dissector "${PREFIX}/lib*/wireshark/plugins/corvane.lua")
if(NOT dissector)
    message(FATAL_ERROR "not installed: lib/wireshark/plugins/corvane.lua")
endif()

set(desktop "${PREFIX}/share/applications/${app_id}.desktop")
execute_process(COMMAND desktop-file-validate "${desktop}" RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0 OR NOT out STREQUAL "")
    message(FATAL_ERROR "desktop-file-validate: ${out}")
endif()

file(STRINGS "${desktop}" lines)
foreach(line "StartupWMClass=Corvane" "Exec=corvane" "Icon=${app_id}" "Categories=AudioVideo;Audio;" "Terminal=false")
    list(FIND lines "${line}" found)
    if(found EQUAL -1)
        message(FATAL_ERROR "the desktop entry lacks the line ${line}")
    endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
message(STATUS "installed and valid")
