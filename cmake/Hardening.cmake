# The compiler and linker hardening a distribution expects of a packaged binary: checked libc
# calls, stack protection and a read-only, eagerly bound relocation table. The sanitizer and
# fuzzing builds bring their own instrumentation and skip it; _FORTIFY_SOURCE needs optimisation.
if(QUORVEL_SANITIZE OR QUORVEL_BUILD_FUZZ)
  return()
endif()
add_compile_options(-fstack-protector-strong -fstack-clash-protection
                    $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
add_link_options(-Wl,-z,relro -Wl,-z,now)
