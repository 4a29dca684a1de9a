# CORVANE_SANITIZER=address  -> AddressSanitizer + UndefinedBehaviorSanitizer
# CORVANE_SANITIZER=thread   -> ThreadSanitizer
# The flags go on Corvane's code, tests and the link. For AddressSanitizer JUCE is built without
# them, so the plain and ASan builds share one JUCE build through ccache. ThreadSanitizer must
# see JUCE's own atomics and thread hand-offs (juce::Thread is detached and stopped by polling),
# so under it JUCE is instrumented too.
set(CORVANE_SANITIZER "" CACHE STRING "Sanitizer build: empty, address, thread or fuzzer")
set_property(CACHE CORVANE_SANITIZER PROPERTY STRINGS "" address thread fuzzer)
if(CORVANE_SANITIZER STREQUAL "thread")
    set(_sanitize_juce_default ON)
else()
    set(_sanitize_juce_default OFF)
endif()
option(CORVANE_SANITIZE_JUCE "Also instrument the JUCE modules" ${_sanitize_juce_default})

set(CORVANE_SANITIZER_FLAGS "")
if(CORVANE_SANITIZER STREQUAL "address")
    set(CORVANE_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(CORVANE_SANITIZER STREQUAL "thread")
    set(CORVANE_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(CORVANE_SANITIZER STREQUAL "fuzzer")
    # Instrumented for libFuzzer; the fuzz targets add the fuzzer runtime themselves.
    set(CORVANE_SANITIZER_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(NOT CORVANE_SANITIZER STREQUAL "")
    message(FATAL_ERROR "CORVANE_SANITIZER must be empty, address, thread or fuzzer")
endif()

function(corvane_sanitize target)
    if(CORVANE_SANITIZER_FLAGS)
        target_compile_options(${target} PRIVATE ${CORVANE_SANITIZER_FLAGS})
        target_link_options(${target} PUBLIC ${CORVANE_SANITIZER_FLAGS})
    endif()
endfunction()
