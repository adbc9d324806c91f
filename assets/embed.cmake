# Writes a C++ source holding the bytes and SHA-256 digest of each logo image
# and of the OpenAPI document, so the server needs no files at run time. Run at build time:
#   cmake -DSRC=<this directory> -DOUT=<generated .cpp> -P embed.cmake
set(images
  tamsor_logo tamsor-logo.png
  tamsor_logo_black_writing tamsor-logo-black-writing.png
  openapi_json openapi.json)

# "89504e47..." -> "0x89,0x50,0x4e,0x47,...", sixteen bytes a line.
function(byte_list hex out)
  string(LENGTH "${hex}" len)
  set(lines "")
  foreach(pos RANGE 0 ${len} 32)
    string(SUBSTRING "${hex}" ${pos} 32 piece)
    if(piece STREQUAL "")
      break()
    endif()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," piece "${piece}")
    string(APPEND lines "${piece}\n")
  endforeach()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

set(arrays "")
set(images_api "")
set(digests_api "")
list(LENGTH images n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET images ${i} name)
  list(GET images ${j} file)
  file(READ "${SRC}/${file}" hex HEX)
  file(SHA256 "${SRC}/${file}" digest)
  byte_list("${hex}" bytes)
  byte_list("${digest}" digest_bytes)
  string(APPEND arrays "// ${file}\nconstexpr unsigned char ${name}_data[] = {\n${bytes}};\nconstexpr unsigned char ${name}_sha256[] = {\n${digest_bytes}};\n\n")
  string(APPEND images_api "std::string_view ${name}() { return view(${name}_data, sizeof ${name}_data); }\n")
  string(APPEND digests_api "std::string_view ${name}() { return view(${name}_sha256, sizeof ${name}_sha256); }\n")
endforeach()

set(text "// Made by assets/embed.cmake from the files beside it.
#include <string_view>

#include \"assets/assets.hpp\"

namespace assets {

namespace {

std::string_view view(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

${arrays}}  // namespace

${images_api}
namespace digest {

${digests_api}
}  // namespace digest

}  // namespace assets
")

# Leave an unchanged file alone so that nothing recompiles needlessly.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
