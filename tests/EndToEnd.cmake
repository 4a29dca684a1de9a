# Two Corvane processes on their own JACK servers, fed and recorded by the project's JACK test
# client (one probe process per server: libjack talks to one server per process), with a UDP
# relay of the test's own between them and, where the machine allows it, network namespaces.
# The probe driver is defined after this list is included (see CMakeLists.txt); target names
# resolve at generation time.
corvane_add_test(corvane_end_to_end_tests LABELS gui jack SOURCES EndToEndTests.cpp)
target_link_libraries(corvane_end_to_end_tests PRIVATE corvane_app_test_support corvane_jack_probe_driver)
add_dependencies(corvane_end_to_end_tests Corvane corvane_jack_probe)
target_compile_definitions(corvane_end_to_end_tests PRIVATE
    CORVANE_APP_PATH="$<TARGET_FILE:Corvane>"
    CORVANE_JACK_PROBE_PATH="$<TARGET_FILE:corvane_jack_probe>"
    CORVANE_TEST_ARTIFACTS="${CMAKE_CURRENT_BINARY_DIR}/artifacts/end-to-end")

# The README's quick start for two machines, followed through the two windows (xdotool for
# the clicks and keys, tesseract to read what the windows show), in two network namespaces.
corvane_add_test(corvane_quick_start_tests LABELS gui jack SOURCES QuickStartTests.cpp)
target_link_libraries(corvane_quick_start_tests PRIVATE corvane_app_test_support corvane_jack_probe_driver)
add_dependencies(corvane_quick_start_tests Corvane corvane_jack_probe)
target_compile_definitions(corvane_quick_start_tests PRIVATE
    CORVANE_APP_PATH="$<TARGET_FILE:Corvane>"
    CORVANE_JACK_PROBE_PATH="$<TARGET_FILE:corvane_jack_probe>"
    CORVANE_TEST_ARTIFACTS="${CMAKE_CURRENT_BINARY_DIR}/artifacts/quick-start")
