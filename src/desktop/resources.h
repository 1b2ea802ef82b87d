// The page and the brand image, built into the program.
#pragma once

#include <string_view>

namespace brindlow::desktop::resources {

std::string_view UiHtml();    // "ui.html"
std::string_view BrandPng();  // "brand.png", the page's logo and the tray icon

}  // namespace brindlow::desktop::resources
