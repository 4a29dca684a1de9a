# Strict warnings for Corvane's own targets only; JUCE's sources are built without them.
function(corvane_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Werror -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wno-missing-field-initializers)
endfunction()
