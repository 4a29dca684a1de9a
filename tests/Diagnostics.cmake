# corvane-probe's analysis and the program itself, and the Wireshark dissector on two engines'
# traffic. None of them needs a JACK server or a display; the dissector test needs tshark.
corvane_add_test(corvane_probe_tests SOURCES ProbeAnalysisTests.cpp ProbeProcessTests.cpp)
target_link_libraries(corvane_probe_tests PRIVATE corvane_probe_core)
target_compile_definitions(corvane_probe_tests PRIVATE CORVANE_PROBE_BINARY="$<TARGET_FILE:corvane_probe>")
add_dependencies(corvane_probe_tests corvane_probe)

# The clock reading takes 30 s of a paced sender's timing: beside other tests on two cores the
# sender runs late often enough to move the reading by more than its bound.
corvane_add_test(corvane_probe_clock_tests SERIAL SOURCES ProbeClockTests.cpp)
target_compile_definitions(corvane_probe_clock_tests PRIVATE CORVANE_PROBE_BINARY="$<TARGET_FILE:corvane_probe>")
add_dependencies(corvane_probe_clock_tests corvane_probe)

corvane_add_test(corvane_dissector_tests SOURCES DissectorTests.cpp)
target_compile_definitions(corvane_dissector_tests PRIVATE
    CORVANE_WIRESHARK_DISSECTOR="${CMAKE_SOURCE_DIR}/packaging/wireshark/corvane.lua")
