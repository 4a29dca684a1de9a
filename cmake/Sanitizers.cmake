# CORVANE_SANITIZER=address  -> AddressSanitizer + UndefinedBehaviorSanitizer
# CORVANE_SANITIZER=thread   -> ThreadSanitizer
# The flags go on Corvane's code, tests and the link. JUCE itself is built without them by
# default (CORVANE_SANITIZE_JUCE=OFF), so one JUCE build serves every configuration.
set(CORVANE_SANITIZER "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE CORVANE_SANITIZER PROPERTY STRINGS "" address thread)
option(CORVANE_SANITIZE_JUCE "Also instrument the JUCE modules" OFF)

set(CORVANE_SANITIZER_FLAGS "")
if(CORVANE_SANITIZER STREQUAL "address")
    set(CORVANE_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(CORVANE_SANITIZER STREQUAL "thread")
    set(CORVANE_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT CORVANE_SANITIZER STREQUAL "")
    message(FATAL_ERROR "CORVANE_SANITIZER must be empty, address or thread")
endif()

function(corvane_sanitize target)
    if(CORVANE_SANITIZER_FLAGS)
        target_compile_options(${target} PRIVATE ${CORVANE_SANITIZER_FLAGS})
        target_link_options(${target} PUBLIC ${CORVANE_SANITIZER_FLAGS})
    endif()
endfunction()
