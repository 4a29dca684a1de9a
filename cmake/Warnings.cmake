# Strict warnings for Corvane's own targets only; JUCE's sources are built without them.
option(CORVANE_WERROR "Treat warnings in Corvane's own code as errors" ON)

function(corvane_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wno-missing-field-initializers)
    if(CORVANE_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
