# Builds binary files into a target with the assembler's .incbin: no generated hex arrays to
# compile, and the object is rebuilt whenever the file changes.
function(vornale_embed target symbol file)
    get_filename_component(abs "${file}" ABSOLUTE)
    if(NOT EXISTS "${abs}")
        message(FATAL_ERROR "Asset ${abs} is missing; run scripts/setup.sh first.")
    endif()
    set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp")
    file(CONFIGURE OUTPUT "${out}" CONTENT [=[
#include <cstddef>
#include <span>

__asm__(".section .rodata\n"
        ".balign 16\n"
        ".globl vornale_embedded_@symbol@_begin\n"
        ".hidden vornale_embedded_@symbol@_begin\n"
        "vornale_embedded_@symbol@_begin:\n"
        ".incbin \"@abs@\"\n"
        ".globl vornale_embedded_@symbol@_end\n"
        ".hidden vornale_embedded_@symbol@_end\n"
        "vornale_embedded_@symbol@_end:\n"
        ".byte 0\n"
        ".previous\n");

extern "C" const unsigned char vornale_embedded_@symbol@_begin[];
extern "C" const unsigned char vornale_embedded_@symbol@_end[];

namespace vornale::assets {
std::span<const unsigned char> @symbol@() {
    return {vornale_embedded_@symbol@_begin,
            static_cast<std::size_t>(vornale_embedded_@symbol@_end - vornale_embedded_@symbol@_begin)};
}
}  // namespace vornale::assets
]=] @ONLY)
    target_sources(${target} PRIVATE "${out}")
    set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${abs}")
endfunction()
