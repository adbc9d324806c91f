#pragma once
// The logo images served at /img/, built into the program, and their SHA-256
// digests (32 raw bytes each), computed from the images when the program is
// built. The PNG files are made by assets/make-logos.
#include <string_view>

namespace assets {

std::string_view tamsor_logo();                // light lettering, for dark pages
std::string_view tamsor_logo_black_writing();  // black lettering, for light pages

namespace digest {

std::string_view tamsor_logo();
std::string_view tamsor_logo_black_writing();

}  // namespace digest

}  // namespace assets
