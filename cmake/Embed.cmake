# Embeds a file's bytes into the program. Generates a source file that defines
# `std::string_view <function>()` returning the bytes of `path`. The bytes come
# in through the assembler's .incbin, so large files (the font) cost no
# compile time; the generated file depends on the embedded one for rebuilds.
# The generated file is named after `out_var`, so that one folder may embed
# two documents for the same function (two builds of the program).
function(bootstrap_embed out_var function path)
  get_filename_component(abs "${path}" ABSOLUTE)
  set(src "${CMAKE_CURRENT_BINARY_DIR}/embed_${out_var}.cpp")
  file(WRITE "${src}.in" "// Generated: embeds ${abs}
#include <cstddef>
#include <string_view>
asm(\".section .rodata\\n\"
    \".balign 16\\n\"
    \".local embed_${function}_begin\\n\"
    \"embed_${function}_begin:\\n\"
    \".incbin \\\"${abs}\\\"\\n\"
    \".local embed_${function}_end\\n\"
    \"embed_${function}_end:\\n\"
    \".byte 0\\n\"
    \".previous\\n\");
extern \"C\" const char embed_${function}_begin[];
extern \"C\" const char embed_${function}_end[];
std::string_view ${function}() {
  return {embed_${function}_begin,
          static_cast<std::size_t>(embed_${function}_end - embed_${function}_begin)};
}
")
  configure_file("${src}.in" "${src}" COPYONLY)
  set_source_files_properties("${src}" PROPERTIES OBJECT_DEPENDS "${abs}")
  set(${out_var} "${src}" PARENT_SCOPE)
endfunction()
