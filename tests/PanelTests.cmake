# The look and feel, the level meter and the two route panels. Both suites render into images
# and some cases put components on the desktop, so they need a display.
find_package(X11 REQUIRED)

corvane_add_test(corvane_look_and_feel_tests LABELS gui SOURCES LookAndFeelTests.cpp DisplayAtoms.cpp)
target_link_libraries(corvane_look_and_feel_tests PRIVATE X11::X11)

corvane_add_test(corvane_panel_tests LABELS gui SOURCES PanelTests.cpp DisplayAtoms.cpp)
target_link_libraries(corvane_panel_tests PRIVATE X11::X11)
