# Suites of the device card, the main component, its session, status line and presets, and
# the application process.
corvane_add_test(corvane_device_card_tests LABELS gui SOURCES DeviceCardTests.cpp)
corvane_add_test(corvane_main_component_tests LABELS gui SOURCES MainComponentTests.cpp)
corvane_add_test(corvane_session_tests LABELS gui jack SOURCES SessionTests.cpp)
corvane_add_test(corvane_status_tests LABELS gui SOURCES StatusAndChannelCountTests.cpp)
corvane_add_test(corvane_preset_tests LABELS gui SOURCES PresetTests.cpp)

# The process tests run the built binary; its path and the folder for screenshots and logs
# come from here.
corvane_add_test(corvane_app_process_tests LABELS gui jack SOURCES AppProcessTests.cpp DisplayAtoms.cpp)
target_link_libraries(corvane_app_process_tests PRIVATE corvane_app_test_support)
add_dependencies(corvane_app_process_tests Corvane)
target_compile_definitions(corvane_app_process_tests PRIVATE
    CORVANE_APP_PATH="$<TARGET_FILE:Corvane>"
    CORVANE_TEST_ARTIFACTS="${CMAKE_CURRENT_BINARY_DIR}/artifacts")

# cmake --install into a scratch prefix: binary, desktop entry and icons where desktops look.
add_test(NAME Packaging.InstallPutsTheDesktopEntryAndIconsWhereADesktopFindsThem
    COMMAND "${CMAKE_COMMAND}" -DBUILD_DIR=${CMAKE_BINARY_DIR} -DPREFIX=${CMAKE_CURRENT_BINARY_DIR}/install-check
            -P "${CMAKE_CURRENT_SOURCE_DIR}/InstallCheck.cmake")
set_tests_properties(Packaging.InstallPutsTheDesktopEntryAndIconsWhereADesktopFindsThem PROPERTIES LABELS unit)

# The Debian package built from this build: lintian, desktop entry, AppStream, and the binary
# unpacked from it run on a private JACK dummy server. Sanitizer builds are not packaged.
if(NOT CORVANE_SANITIZER)
    add_test(NAME Packaging.TheDebianPackageIsCleanAndItsBinaryRunsAndQuits
        COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/PackageCheck.sh" "${CMAKE_BINARY_DIR}")
    set_tests_properties(Packaging.TheDebianPackageIsCleanAndItsBinaryRunsAndQuits PROPERTIES
        LABELS "gui+jack" RUN_SERIAL TRUE TIMEOUT 300)
endif()

# scripts/run.sh piped into tee and stopped with Ctrl-C: what it started is stopped all the same.
# (The script's behaviour, checked once: not again with a sanitizer build's app.)
if(NOT CORVANE_SANITIZER)
    add_test(NAME RunScript.CtrlCWithItsOutputPipedStopsTheXvfbAndJackdItStarted
        COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/RunScriptCheck.sh" "${CMAKE_BINARY_DIR}")
    set_tests_properties(RunScript.CtrlCWithItsOutputPipedStopsTheXvfbAndJackdItStarted PROPERTIES
        LABELS "gui+jack" RUN_SERIAL TRUE TIMEOUT 300)
endif()
