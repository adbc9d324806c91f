#pragma once
// The logo images served at /img/ and the OpenAPI document served at
// /api/openapi.json, built into the program, and their SHA-256 digests (32
// raw bytes each), computed from the files when the program is built. The
// PNG files are made by assets/make-logos; openapi.json is written by hand
// and describes every JSON answer of the server.
#include <string_view>

namespace assets {

std::string_view tamsor_logo();                // light lettering, for dark pages
std::string_view tamsor_logo_black_writing();  // black lettering, for light pages
std::string_view openapi_json();

namespace digest {

std::string_view tamsor_logo();
std::string_view tamsor_logo_black_writing();
std::string_view openapi_json();

}  // namespace digest

}  // namespace assets
