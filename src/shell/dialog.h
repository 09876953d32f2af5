#pragma once
// Native message dialogs. Showing never blocks: the answer arrives through a
// callback, on a thread the back end chooses.
#include <functional>
#include <optional>
#include <string>

namespace app_lib::shell {

enum class DialogKind { info, warning, error };

struct MessageDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::info;
  // Without a cancel label the dialog has one button (OK). Empty labels
  // take the platform's standard texts.
  std::string ok_label;
  std::optional<std::string> cancel_label;
  // Attach to the window with this label (the back end shows it free-standing
  // when that window is absent or hidden).
  std::optional<std::string> parent;
  bool operator==(const MessageDialog&) const = default;
};

// true when the OK button was chosen; false for cancel or a closed dialog.
using DialogCallback = std::function<void(bool ok)>;

}  // namespace app_lib::shell
