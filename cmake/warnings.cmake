# One place for the warning flags of every target we build.
function(kestravo_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wconversion -Wsign-conversion
                                             -Wshadow -Wnon-virtual-dtor -Wpedantic)
    # GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc inside its
    # operator new once both are inlined, and reports a mismatch that is not there.
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
    if(KESTRAVO_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
