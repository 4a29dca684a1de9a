# Two Corvane processes on their own JACK servers, fed and recorded by the project's JACK test
# client (one probe process per server: libjack talks to one server per process), with a UDP
# relay of the test's own between them and, where the machine allows it, network namespaces.
if(NOT TARGET corvane_jack_client)
    add_subdirectory(jack_client)
endif()

if(TARGET Corvane)
    corvane_add_test(corvane_end_to_end_tests LABELS gui jack SOURCES EndToEndTests.cpp)
    add_dependencies(corvane_end_to_end_tests Corvane corvane_jack_probe)
    target_compile_definitions(corvane_end_to_end_tests PRIVATE
        CORVANE_APP_PATH="$<TARGET_FILE:Corvane>"
        CORVANE_JACK_PROBE_PATH="$<TARGET_FILE:corvane_jack_probe>"
        CORVANE_TEST_ARTIFACTS="${CMAKE_CURRENT_BINARY_DIR}/artifacts/end-to-end")
endif()
