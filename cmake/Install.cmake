# Installs the app where a Linux desktop finds it: the binary, its desktop entry and its icons
# in the hicolor theme, all named after one reverse-DNS id.
include(GNUInstallDirs)
set(CORVANE_APP_ID org.corvane.Corvane)
set(_linux_packaging "${CMAKE_CURRENT_LIST_DIR}/../packaging/linux")

if(TARGET Corvane)
    install(TARGETS Corvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES "${_linux_packaging}/${CORVANE_APP_ID}.desktop"
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# Each size folder of packaging/linux/icons/hicolor maps onto share/icons/hicolor as it is.
install(DIRECTORY "${_linux_packaging}/icons/hicolor/"
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor
    FILES_MATCHING PATTERN "${CORVANE_APP_ID}.png" PATTERN "${CORVANE_APP_ID}.svg")
