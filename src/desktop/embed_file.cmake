# Writes a C++ source that holds the bytes of INPUT as NAME (a std::string_view
# returned by a function in brindlow::desktop::resources).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
string(REGEX REPLACE "(([^,]*,){24})" "\\1\n" body "${body}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.\n#include <string_view>\nnamespace brindlow::desktop::resources {\nnamespace {\nconstexpr char kData[${size} + 1] = {\n${body}0};\n}  // namespace\nstd::string_view ${NAME}() { return std::string_view(kData, ${size}); }\n}  // namespace brindlow::desktop::resources\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
