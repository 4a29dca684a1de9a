# JUCE 8's modules, compiled once into one static library that the app, the tests and the
# benchmarks all link. Debian ships the module sources only (no juceaide, no JUCE CMake API),
# so each module's unity file is compiled directly. Every JUCE switch lives here, PUBLIC, so
# every consumer sees the same JUCE headers.

set(CORVANE_JUCE_MODULES_DIR "/usr/share/juce/modules" CACHE PATH "Folder holding the JUCE 8 modules")
if(NOT EXISTS "${CORVANE_JUCE_MODULES_DIR}/juce_core/juce_core.cpp")
    message(FATAL_ERROR "JUCE modules not found in ${CORVANE_JUCE_MODULES_DIR}; run scripts/setup.sh")
endif()

# Without the user interface (CORVANE_WITH_UI=OFF) only the modules the engine needs are built.
if(CORVANE_WITH_UI)
    set(_juce_modules
        juce_core juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra
        juce_audio_basics juce_audio_devices juce_audio_formats juce_audio_processors juce_audio_utils)
    set(_juce_sources
        "${CORVANE_JUCE_MODULES_DIR}/juce_core/juce_core_CompilationTime.cpp"
        "${CORVANE_JUCE_MODULES_DIR}/juce_graphics/juce_graphics_Harfbuzz.cpp"
        "${CORVANE_JUCE_MODULES_DIR}/juce_graphics/juce_graphics_Sheenbidi.c")
else()
    set(_juce_modules juce_core juce_events juce_data_structures juce_audio_basics juce_audio_devices)
    set(_juce_sources "${CORVANE_JUCE_MODULES_DIR}/juce_core/juce_core_CompilationTime.cpp")
endif()
# Fixes to JUCE, applied to a copy of juce_audio_devices in the build folder. The copy compiles
# its own files while everything else includes JUCE's headers from CORVANE_JUCE_MODULES_DIR, so
# the two must be one JUCE: the fixes were written against 8.0.6 and nothing else is accepted,
# and any change to a file of that module (an upgrade) makes the next build configure again,
# which copies and patches it anew or stops here.
set(_juce_patched_for 8.0.6)
set(_juce_version_header "${CORVANE_JUCE_MODULES_DIR}/juce_core/system/juce_StandardHeader.h")
file(STRINGS "${_juce_version_header}" _juce_version_lines
    REGEX "^#define JUCE_(MAJOR_VERSION|MINOR_VERSION|BUILDNUMBER)[ \t]+[0-9]+")
set(_juce_version_parts "")
foreach(_part MAJOR_VERSION MINOR_VERSION BUILDNUMBER)
    set(_value "?")
    foreach(_line IN LISTS _juce_version_lines)
        if(_line MATCHES "^#define JUCE_${_part}[ \t]+([0-9]+)")
            set(_value "${CMAKE_MATCH_1}")
        endif()
    endforeach()
    list(APPEND _juce_version_parts "${_value}")
endforeach()
list(JOIN _juce_version_parts "." CORVANE_JUCE_VERSION)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_juce_version_header}")
if(NOT CORVANE_JUCE_VERSION STREQUAL _juce_patched_for)
    message(FATAL_ERROR
        "JUCE in ${CORVANE_JUCE_MODULES_DIR} is ${CORVANE_JUCE_VERSION}, but Corvane's fixes to "
        "juce_audio_devices (cmake/JuceModules.cmake) were written for JUCE ${_juce_patched_for} "
        "exactly: install JUCE ${_juce_patched_for} (scripts/setup.sh), or port the fixes to "
        "${CORVANE_JUCE_VERSION} and change _juce_patched_for.")
endif()

set(_patched_modules "${CMAKE_BINARY_DIR}/juce_patched")
file(REMOVE_RECURSE "${_patched_modules}/juce_audio_devices")
file(COPY "${CORVANE_JUCE_MODULES_DIR}/juce_audio_devices" DESTINATION "${_patched_modules}")
# Every file of the copied module, so a changed, added or removed one configures again.
file(GLOB_RECURSE _juce_audio_devices_files CONFIGURE_DEPENDS
    "${CORVANE_JUCE_MODULES_DIR}/juce_audio_devices/*")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_juce_audio_devices_files})

# corvane_patch_juce(<file in juce_audio_devices> <what the fix is for> <from> <to>)
function(corvane_patch_juce file purpose from to)
    set(_path "${_patched_modules}/juce_audio_devices/${file}")
    file(READ "${_path}" _text)
    string(FIND "${_text}" "${from}" _at)
    if(_at EQUAL -1)
        message(FATAL_ERROR "${file} is not the one the ${purpose} fix was made for (JUCE 8.0.6): look at ${_path}")
    endif()
    # The text must be there exactly once, so a fix cannot land twice or in the wrong place.
    string(REPLACE "${from}" "" _without "${_text}")
    string(LENGTH "${_text}" _length)
    string(LENGTH "${_without}" _length_without)
    string(LENGTH "${from}" _length_from)
    math(EXPR _count "(${_length} - ${_length_without}) / ${_length_from}")
    if(NOT _count EQUAL 1)
        message(FATAL_ERROR "${file} has the code the ${purpose} fix replaces ${_count} times, not once: look at ${_path}")
    endif()
    string(REPLACE "${from}" "${to}" _text "${_text}")
    file(WRITE "${_path}" "${_text}")
endfunction()

# When the JACK server goes away, libjack calls JUCE's shutdown callback on a thread of its own,
# and JUCE cleared the device's client pointer and closed the device right there, while the
# message thread may be reading that pointer and calling libjack with it (a device-list update
# asks for the sample rate; a port-connection update the server's last notifications queued asks
# about the client's ports, and libjack then ends the process with "WaitGraphChange: manager").
# Now the callback only sets a "server gone" flag and asks the message thread to update; the
# message thread sees the flag, drops the client and closes the device, so the client pointer
# and the device's state are only ever changed on the message thread.
corvane_patch_juce(native/juce_JackAudio.cpp "JACK shutdown (flag)"
    "    bool deviceIsOpen = false;\n    jack_client_t* client = nullptr;\n"
    "    bool deviceIsOpen = false;\n    jack_client_t* client = nullptr;\n    std::atomic<bool> serverGone { false };\n")
corvane_patch_juce(native/juce_JackAudio.cpp "JACK shutdown (callback)"
    "            device->client = nullptr;\n            device->close();\n"
    "            device->serverGone = true;\n            device->mainThreadDispatcher.updateActivePorts();\n")
corvane_patch_juce(native/juce_JackAudio.cpp "JACK shutdown (update)"
    "    void updateActivePorts()\n    {\n        BigInteger newOutputChannels, newInputChannels;\n"
    "    void updateActivePorts()\n    {\n        if (serverGone)\n        {\n            close();\n            return;\n        }\n\n        BigInteger newOutputChannels, newInputChannels;\n")
corvane_patch_juce(native/juce_JackAudio.cpp "JACK shutdown (close)"
    "    void close() override\n    {\n        stop();\n\n        if (client != nullptr)\n"
    "    void close() override\n    {\n        stop();\n\n        if (serverGone)\n            client = nullptr;\n\n        if (client != nullptr)\n")

# With both directions open, JUCE's ALSA thread reads capture with no timeout. A capture stream
# that is never fed (PipeWire's PCM with no session manager to link it) blocks that read for
# good: the device never starts, closing it waits 6 s and then kills the thread, and the kill
# ends the whole process ("FATAL: exception not rethrown") before the session is written. The
# thread now waits for capture with a timeout, as JUCE already does with one direction, and
# looks at its stop flag between waits.
corvane_patch_juce(native/juce_ALSA_linux.cpp "ALSA capture stall"
    "                    if (avail < 0)\n                        JUCE_ALSA_FAILED (snd_pcm_recover (inputDevice->handle, (int) avail, 0));\n                }\n\n                audioIoInProgress = true;\n"
    "                    if (avail < 0)\n                        JUCE_ALSA_FAILED (snd_pcm_recover (inputDevice->handle, (int) avail, 0));\n                }\n                else\n                {\n                    if (snd_pcm_state (inputDevice->handle) == SND_PCM_STATE_PREPARED)\n                        snd_pcm_start (inputDevice->handle);\n\n                    if (snd_pcm_wait (inputDevice->handle, 500) == 0)\n                        continue;\n                }\n\n                audioIoInProgress = true;\n")

foreach(_m IN LISTS _juce_modules)
    if(_m STREQUAL "juce_audio_devices")
        list(APPEND _juce_sources "${_patched_modules}/juce_audio_devices/juce_audio_devices.cpp")
    else()
        list(APPEND _juce_sources "${CORVANE_JUCE_MODULES_DIR}/${_m}/${_m}.cpp")
    endif()
endforeach()

add_library(juce_modules STATIC ${_juce_sources})

find_package(PkgConfig REQUIRED)
pkg_check_modules(CORVANE_JUCE_DEPS REQUIRED IMPORTED_TARGET
    alsa jack freetype2 fontconfig libpng libjpeg zlib x11 xext xinerama xrandr xcursor)
find_package(Threads REQUIRED)

target_include_directories(juce_modules SYSTEM PUBLIC "${CORVANE_JUCE_MODULES_DIR}")

set(_juce_module_defs "")
foreach(_m IN LISTS _juce_modules)
    list(APPEND _juce_module_defs "JUCE_MODULE_AVAILABLE_${_m}=1")
endforeach()

target_compile_definitions(juce_modules PUBLIC
    ${_juce_module_defs}
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_STANDALONE_APPLICATION=1
    JUCE_USE_CURL=0
    JUCE_WEB_BROWSER=0
    JUCE_ALSA=1
    JUCE_JACK=1
    # what users see in their JACK patchbay
    JUCE_JACK_CLIENT_NAME="Corvane"
    JUCE_INCLUDE_ZLIB_CODE=0
    JUCE_INCLUDE_PNGLIB_CODE=0
    JUCE_INCLUDE_JPEGLIB_CODE=0
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_USE_MP3AUDIOFORMAT=0
    JUCE_PLUGINHOST_LV2=0
    JUCE_PLUGINHOST_VST3=0
    JUCE_PLUGINHOST_LADSPA=0
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    # lets tests pump the message loop
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_APPLICATION_NAME_STRING="Corvane"
    JUCE_APPLICATION_VERSION_STRING="1.0.0"
    $<$<CONFIG:Debug>:DEBUG=1>
    $<$<CONFIG:Debug>:_DEBUG=1>
    $<$<NOT:$<CONFIG:Debug>>:NDEBUG=1>)

target_link_libraries(juce_modules PUBLIC PkgConfig::CORVANE_JUCE_DEPS Threads::Threads ${CMAKE_DL_LIBS} rt)
set_target_properties(juce_modules PROPERTIES POSITION_INDEPENDENT_CODE ON)
# JUCE's sources are not ours to fix: no project warnings there.
target_compile_options(juce_modules PRIVATE -w)

# juce_modules_headless: the modules corvane-headless links, with no GUI module in them (it runs
# where there is no display and must not load the X libraries). Same switches as juce_modules,
# the same patched juce_audio_devices, only its own module list. Without the user interface
# juce_modules is already this library.
if(CORVANE_WITH_UI)
    set(_juce_headless_modules juce_core juce_events juce_audio_basics juce_audio_devices)
    set(_juce_headless_sources "${CORVANE_JUCE_MODULES_DIR}/juce_core/juce_core_CompilationTime.cpp")
    foreach(_m IN LISTS _juce_headless_modules)
        if(_m STREQUAL "juce_audio_devices")
            list(APPEND _juce_headless_sources "${_patched_modules}/juce_audio_devices/juce_audio_devices.cpp")
        else()
            list(APPEND _juce_headless_sources "${CORVANE_JUCE_MODULES_DIR}/${_m}/${_m}.cpp")
        endif()
    endforeach()
    add_library(juce_modules_headless STATIC ${_juce_headless_sources})
    target_include_directories(juce_modules_headless SYSTEM PUBLIC "${CORVANE_JUCE_MODULES_DIR}")

    get_target_property(_juce_defs juce_modules INTERFACE_COMPILE_DEFINITIONS)
    list(FILTER _juce_defs EXCLUDE REGEX "^JUCE_MODULE_AVAILABLE_")
    foreach(_m IN LISTS _juce_headless_modules)
        list(APPEND _juce_defs "JUCE_MODULE_AVAILABLE_${_m}=1")
    endforeach()
    target_compile_definitions(juce_modules_headless PUBLIC ${_juce_defs})

    # libjack is opened at run time by JUCE; only its headers are needed here.
    pkg_check_modules(CORVANE_JUCE_HEADLESS_DEPS REQUIRED IMPORTED_TARGET alsa zlib)
    pkg_check_modules(CORVANE_JUCE_HEADLESS_JACK REQUIRED jack)
    target_include_directories(juce_modules_headless SYSTEM PRIVATE ${CORVANE_JUCE_HEADLESS_JACK_INCLUDE_DIRS})
    target_link_libraries(juce_modules_headless PUBLIC PkgConfig::CORVANE_JUCE_HEADLESS_DEPS Threads::Threads ${CMAKE_DL_LIBS} rt)
    set_target_properties(juce_modules_headless PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_compile_options(juce_modules_headless PRIVATE -w)
else()
    add_library(juce_modules_headless ALIAS juce_modules)
endif()
