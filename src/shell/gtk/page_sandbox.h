#pragma once
// Whether bubblewrap can build WebKit's sandbox for the window's page here.
// Inside some containers and chroots, or where the system allows no
// unprivileged user namespaces, it cannot, and WebKit would then abort
// rather than show the page; there the page runs without it, and the person
// is told what that means and what to do.
#include <expected>
#include <string>

namespace app_lib::shell::gtk {

inline constexpr const char* kBubblewrap = "/usr/bin/bwrap";

// Runs `bwrap` once with the namespaces WebKit's sandbox asks for. The
// error is why it cannot: bubblewrap's own first line of complaint, or that
// it is missing.
std::expected<void, std::string> probe_page_sandbox(const char* bwrap = kBubblewrap);

}  // namespace app_lib::shell::gtk
