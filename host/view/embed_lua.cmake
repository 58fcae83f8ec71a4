# Writes OUTPUT, a C++ source holding the Lua halves of the view toolkit
# (SOURCES, a ;-list of paths below ROOT) as byte arrays, with the lookup
# function view_lua_source(name) declared in lua_sources.h.
set(body "// Generated from the Lua halves under host/view/; do not edit.\n#include \"lua_sources.h\"\n#include <cstring>\nnamespace zephyn {\nnamespace {\n")
set(table "")
set(i 0)
foreach(source ${SOURCES})
  file(READ ${ROOT}/${source} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(APPEND body "const char s${i}[] = {${hex}0};\n")
  file(SIZE ${ROOT}/${source} size)
  string(APPEND table "    {\"${source}\", s${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "struct Entry { const char* name; const char* text; std::size_t size; };\nconst Entry entries[] = {\n${table}    {nullptr, nullptr, 0},\n};\n}  // namespace\n\n")
string(APPEND body "const char* view_lua_source(const char* name, std::size_t* size) {\n    for (const Entry* e = entries; e->name; ++e)\n        if (std::strcmp(e->name, name) == 0) {\n            *size = e->size;\n            return e->text;\n        }\n    return nullptr;\n}\n\n}  // namespace zephyn\n")
file(WRITE ${OUTPUT}.tmp "${body}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
