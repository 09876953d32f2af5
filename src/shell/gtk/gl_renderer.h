#pragma once
// The OpenGL renderer the display really gives: an OpenGL ES context made
// through EGL, its GL_RENDERER read and the context let go. libEGL and
// libGLESv2 are loaded at run time, so a machine without them gets an error
// text rather than a failed start.
//
// Any thread; it uses its own connection to the display server, never the
// toolkit's. Takes tens of milliseconds (a software driver compiles its
// first shaders), so it belongs off the main loop.
#include <expected>
#include <string>

namespace app_lib::shell::gtk {

// The window system the toolkit runs on; EGL is asked on the same one, then
// without a window system (Mesa's surfaceless platform), then through EGL's
// default display.
enum class WindowSystem { x11, wayland, other };

// GL_RENDERER (or, where it is empty, the EGL vendor), or why no context
// could be made.
std::expected<std::string, std::string> gl_renderer(WindowSystem window_system);

}  // namespace app_lib::shell::gtk
