// Accelerator texts of the menu model in GTK's own syntax.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/gtk/menu_bar.h"

namespace app_lib::shell::gtk {
namespace {

// Each pair holds a model text and the accelerator expected for it; nullopt means the text must be
// refused.
TEST(MenuAccelerators, TranslateToGtkSyntax) {
  struct Case {
    const char* model;
    std::optional<std::string> gtk;
  };
  // Modifiers keep the order of the input, so shift+ctrl+z gives <Shift><Control>z, and a repeated
  // one appears once. In CmdOrCtrl++ the last plus is the key itself. An unknown modifier, a
  // missing key or an unknown key name refuses the whole text.
  const std::vector<Case> cases = {
      {"CmdOrCtrl+Q", "<Control>q"},
      {"CommandOrControl+Shift+N", "<Control><Shift>n"},
      {"Ctrl+Alt+Delete", "<Control><Alt>Delete"},
      {"Cmd+,", "<Super>comma"},
      {"Super+Space", "<Super>space"},
      {"Option+F12", "<Alt>F12"},
      {"shift+ctrl+z", "<Shift><Control>z"},
      {"Ctrl+Ctrl+A", "<Control>a"},
      {"CmdOrCtrl++", "<Control>plus"},
      {"CmdOrCtrl+Plus", "<Control>plus"},
      {"Escape", "Escape"},
      {"F1", "F1"},
      {"PageDown", "Page_Down"},
      {"ArrowLeft", "Left"},
      {"", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"Hyper+A", std::nullopt},
      {"Ctrl+F25", std::nullopt},
      {"Ctrl+Fx", std::nullopt},
      {"Ctrl+NoSuchKey", std::nullopt},
      {"Ctrl+é", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gtk_accelerator(c.model), c.gtk) << c.model;
}

TEST(MenuAccelerators, EveryTranslationParsesInGtk) {
  for (const char* model : {"CmdOrCtrl+Q", "Cmd+,", "Ctrl+Alt+Delete", "Option+F12", "CmdOrCtrl++", "Ctrl+[",
                            "Ctrl+/", "Shift+Tab", "Alt+Enter", "Ctrl+Backspace", "Ctrl+`", "Ctrl+'"}) {
    auto text = gtk_accelerator(model);
    ASSERT_TRUE(text) << model;
    guint key = 0;
    GdkModifierType mods{};
    // The parser reports failure by setting the key to 0, so a nonzero key shows that GTK knows
    // the name. The modifiers are not compared here.
    gtk_accelerator_parse(text->c_str(), &key, &mods);
    EXPECT_NE(key, 0u) << model << " -> " << *text;
  }
}

}  // namespace
}  // namespace app_lib::shell::gtk
