# Sanitizer builds apply to every target, so the core library, the tests and the extension
# module agree on instrumentation.
if(KESTRAVO_SANITIZE AND KESTRAVO_TSAN)
    message(FATAL_ERROR "KESTRAVO_SANITIZE and KESTRAVO_TSAN are mutually exclusive")
endif()
if(KESTRAVO_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    # Instrumented code defeats GCC 12's flow analysis (std::regex, std::function): its
    # maybe-uninitialized reports there are noise. Plain builds keep the warning.
    add_compile_options(-Wno-maybe-uninitialized)
endif()
if(KESTRAVO_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()
