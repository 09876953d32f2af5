/*
 * Looks up the English text of a predefined menu item; the results are string literals, so callers
 * neither free them nor need to copy them.
 */
#include "shell/menu.h"

namespace app_lib::shell {

const char* predefined_label(Predefined which) noexcept {
  switch (which) {
    case Predefined::about: return "About";
    case Predefined::services: return "Services";
    case Predefined::hide: return "Hide";
    case Predefined::hide_others: return "Hide Others";
    case Predefined::show_all: return "Show All";
    case Predefined::undo: return "Undo";
    case Predefined::redo: return "Redo";
    case Predefined::cut: return "Cut";
    case Predefined::copy: return "Copy";
    case Predefined::paste: return "Paste";
    case Predefined::select_all: return "Select All";
    case Predefined::minimize: return "Minimize";
    case Predefined::maximize: return "Maximize";
    case Predefined::close_window: return "Close Window";
  }
  // A value outside the enumerators lands here, so callers get an empty string, never null.
  return "";
}

}  // namespace app_lib::shell
