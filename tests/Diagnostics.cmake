# corvane-probe: its analysis and the program itself. It needs no JACK server and no display.
corvane_add_test(corvane_probe_tests SOURCES ProbeAnalysisTests.cpp ProbeProcessTests.cpp)
target_link_libraries(corvane_probe_tests PRIVATE corvane_probe_core)
target_compile_definitions(corvane_probe_tests PRIVATE CORVANE_PROBE_BINARY="$<TARGET_FILE:corvane_probe>")
add_dependencies(corvane_probe_tests corvane_probe)

