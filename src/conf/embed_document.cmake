# Writes a C++ source that holds a file's bytes unchanged, for
# conf::DefaultDocument(). Run at build time:
#   cmake -DINPUT=<file> -DOUTPUT=<source.cc> -P embed_document.cmake
# Hex bytes rather than a string literal, so no byte of the document can
# clash with the language's quoting.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# One source line per document line.
string(REPLACE "'\\x0a'," "'\\x0a',\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from src/conf/default_config.yaml by embed_document.cmake. Do not edit.
#include \"conf/tree.h\"

namespace veilgate::conf {
namespace {
constexpr char kDocument[${size} + 1] = {
    ${bytes}'\\0'};
}  // namespace

std::string_view DefaultDocument() { return std::string_view(kDocument, ${size}); }

}  // namespace veilgate::conf
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
