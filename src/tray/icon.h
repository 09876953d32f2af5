#pragma once
// The tray glyph: four corner brackets framing a disc that a thin diagonal
// gap cuts from upper right to lower left. Black on transparency; the
// panel recolours it. The mask keeps its own colour words, so recolouring
// "#000" leaves the gap alone.
#include <string_view>

namespace app_lib::tray {

inline constexpr std::string_view kTrayIconSvg =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="36" height="36" viewBox="0 0 36 36">)svg"
    R"svg(<defs><mask id="gap"><rect width="36" height="36" fill="#fff"/>)svg"
    R"svg(<path d="M28 8L8 28" stroke="black" stroke-width="2"/></mask></defs>)svg"
    R"svg(<path d="M3 11V3h8M25 3h8v8M33 25v8h-8M11 33H3v-8" fill="none" stroke="#000" stroke-width="3"/>)svg"
    R"svg(<circle cx="18" cy="18" r="8" fill="#000" mask="url(#gap)"/></svg>)svg";

}  // namespace app_lib::tray
