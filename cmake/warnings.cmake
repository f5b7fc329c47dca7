# One place for the warning flags of every target we build.
function(kestravo_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wconversion -Wsign-conversion
                                             -Wshadow -Wnon-virtual-dtor -Wpedantic)
    if(KESTRAVO_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
