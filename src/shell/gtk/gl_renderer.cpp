/*
 * Learns which OpenGL renderer a display gives by making a throwaway OpenGL ES 2 context and
 * asking it. gl_renderer first fills a table of entry points from the libraries, then walks the
 * displays from candidate_displays, initialising each and passing it to renderer_on. The first
 * display that yields an answer ends the search. If none does, the caller gets the reason the last
 * attempt failed. Each display that was initialised is terminated before the next is tried.
 */
#include "shell/gtk/gl_renderer.h"

#include <dlfcn.h>

// This and the GLES macro below must stand before their includes. They keep the headers from
// declaring the functions while leaving the types and constants, so a direct call that would need
// the libraries at link time does not compile.
#define EGL_NO_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#define GL_GLES_PROTOTYPES 0
#include <GLES2/gl2.h>

#include <array>
#include <format>
#include <string_view>
#include <vector>

namespace app_lib::shell::gtk {

namespace {

// Loaded once for the process and kept: WebKit loads the same libraries.
void* library(const char* name) { return ::dlopen(name, RTLD_NOW | RTLD_LOCAL); }

// Call straight after the failed load: dlerror() reports the latest error, clears it as it is
// read, and gives null when there is none.
std::string load_error(const char* name) {
  const char* why = ::dlerror();
  return std::format("cannot load {}: {}", name, why != nullptr ? why : "unknown error");
}

// Compares whole words of the space-separated list, because a plain substring search would also
// accept a longer name that starts with the wanted one. At the last word find() gives npos, min()
// cuts that to the list's size, and the next start lies past the end, which stops the loop.
bool has_extension(const char* extensions, std::string_view name) {
  if (extensions == nullptr) return false;
  std::string_view list(extensions);
  for (std::size_t at = 0; at < list.size();) {
    const auto end = std::min(list.find(' ', at), list.size());
    if (list.substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}

// The entry points, null until found. They stay valid after the lookup because the libraries are
// not closed. Only get_platform_display may still be null once gl_renderer starts trying displays.
struct Egl {
  PFNEGLGETPROCADDRESSPROC get_proc_address = nullptr;
  PFNEGLGETDISPLAYPROC get_display = nullptr;
  PFNEGLGETPLATFORMDISPLAYEXTPROC get_platform_display = nullptr;
  PFNEGLINITIALIZEPROC initialize = nullptr;
  PFNEGLTERMINATEPROC terminate = nullptr;
  PFNEGLQUERYSTRINGPROC query_string = nullptr;
  PFNEGLBINDAPIPROC bind_api = nullptr;
  PFNEGLCHOOSECONFIGPROC choose_config = nullptr;
  PFNEGLCREATECONTEXTPROC create_context = nullptr;
  PFNEGLDESTROYCONTEXTPROC destroy_context = nullptr;
  PFNEGLCREATEPBUFFERSURFACEPROC create_pbuffer = nullptr;
  PFNEGLDESTROYSURFACEPROC destroy_surface = nullptr;
  PFNEGLMAKECURRENTPROC make_current = nullptr;
  PFNEGLRELEASETHREADPROC release_thread = nullptr;
  PFNGLGETSTRINGPROC gl_get_string = nullptr;

  template <class F>
  bool find(void* lib, F& slot, const char* name) {
    // An exported symbol is preferred; eglGetProcAddress is the fallback, and works only once
    // get_proc_address itself is filled. It may return a pointer even for a function the driver
    // does not support, so a filled slot alone does not prove an extension is there.
    slot = reinterpret_cast<F>(::dlsym(lib, name));
    if (slot == nullptr && get_proc_address != nullptr) slot = reinterpret_cast<F>(get_proc_address(name));
    return slot != nullptr;
  }
};

// The displays to try, in order, for this window system.
std::vector<EGLDisplay> candidate_displays(const Egl& egl, WindowSystem window_system) {
  std::vector<EGLDisplay> displays;
  // Asking without a display gives the client extensions. An EGL that does not support this query
  // returns null, has_extension then answers false, and only the default display remains to be
  // tried.
  const char* client = egl.query_string(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (egl.get_platform_display != nullptr) {
    // A null native display: EGL opens its own connection to the same server.
    const auto platform = [&](EGLenum which) {
      if (EGLDisplay d = egl.get_platform_display(which, nullptr, nullptr); d != EGL_NO_DISPLAY) displays.push_back(d);
    };
    if (window_system == WindowSystem::x11 &&
        (has_extension(client, "EGL_KHR_platform_x11") || has_extension(client, "EGL_EXT_platform_x11"))) {
      platform(EGL_PLATFORM_X11_KHR);
    }
    if (window_system == WindowSystem::wayland &&
        (has_extension(client, "EGL_KHR_platform_wayland") || has_extension(client, "EGL_EXT_platform_wayland"))) {
      platform(EGL_PLATFORM_WAYLAND_KHR);
    }
    if (has_extension(client, "EGL_MESA_platform_surfaceless")) platform(EGL_PLATFORM_SURFACELESS_MESA);
  }
  if (EGLDisplay d = egl.get_display(EGL_DEFAULT_DISPLAY); d != EGL_NO_DISPLAY) displays.push_back(d);
  return displays;
}

// The renderer through one initialised display.
std::expected<std::string, std::string> renderer_on(const Egl& egl, EGLDisplay display) {
  // The bound API is state of the calling thread and decides which kind of context create_context
  // makes, so it is set before that call.
  if (egl.bind_api(EGL_OPENGL_ES_API) != EGL_TRUE) return std::unexpected(std::string("no OpenGL ES through EGL"));
  // With this extension a context can be current without a surface, so no surface type is asked
  // for (a mask of 0 matches every configuration). Without it, a 1x1 off-screen pbuffer stands in,
  // and the configuration must support pbuffers.
  const bool surfaceless = has_extension(egl.query_string(display, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context");
  const std::array<EGLint, 5> wanted = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE,
                                        surfaceless ? 0 : EGL_PBUFFER_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  // choose_config also succeeds when nothing matches, leaving count at 0 and config unset, so both
  // are checked.
  if (egl.choose_config(display, wanted.data(), &config, 1, &count) != EGL_TRUE || count < 1) {
    return std::unexpected(std::string("no OpenGL ES 2 configuration"));
  }
  const std::array<EGLint, 3> version = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext context = egl.create_context(display, config, EGL_NO_CONTEXT, version.data());
  if (context == EGL_NO_CONTEXT) return std::unexpected(std::string("cannot create an OpenGL ES context"));
  EGLSurface surface = EGL_NO_SURFACE;
  if (!surfaceless) {
    const std::array<EGLint, 5> size = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    surface = egl.create_pbuffer(display, config, size.data());
  }
  // Preset to the failure, which covers a missing pbuffer as well as a refused make_current. From
  // here on there is no early return, so the surface and context are destroyed on every path.
  std::expected<std::string, std::string> out = std::unexpected(std::string("cannot make the context current"));
  if ((surfaceless || surface != EGL_NO_SURFACE) && egl.make_current(display, surface, surface, context) == EGL_TRUE) {
    // glGetString needs a current context, and the text belongs to the driver, so it is copied
    // into out before the context is let go.
    const auto* renderer = reinterpret_cast<const char*>(egl.gl_get_string(GL_RENDERER));
    if (renderer != nullptr && *renderer != '\0') {
      out = std::string(renderer);
    } else {
      const char* vendor = egl.query_string(display, EGL_VENDOR);
      out = std::string(vendor != nullptr ? vendor : "");
    }
    // Unbound first, because EGL puts off destroying a context or surface for as long as it is
    // current.
    egl.make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  if (surface != EGL_NO_SURFACE) egl.destroy_surface(display, surface);
  egl.destroy_context(display, context);
  return out;
}

}  // namespace

std::expected<std::string, std::string> gl_renderer(WindowSystem window_system) {
  static constexpr const char* kEgl = "libEGL.so.1";
  static constexpr const char* kGles = "libGLESv2.so.2";
  void* egl_lib = library(kEgl);
  if (egl_lib == nullptr) return std::unexpected(load_error(kEgl));

  Egl egl;
  // Taken straight from dlsym, since find() uses this slot as its own fallback. In the chain
  // below, the first miss makes found false and skips the remaining lookups.
  egl.get_proc_address = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(::dlsym(egl_lib, "eglGetProcAddress"));
  bool found = egl.get_proc_address != nullptr;
  found = found && egl.find(egl_lib, egl.get_display, "eglGetDisplay");
  found = found && egl.find(egl_lib, egl.initialize, "eglInitialize");
  found = found && egl.find(egl_lib, egl.terminate, "eglTerminate");
  found = found && egl.find(egl_lib, egl.query_string, "eglQueryString");
  found = found && egl.find(egl_lib, egl.bind_api, "eglBindAPI");
  found = found && egl.find(egl_lib, egl.choose_config, "eglChooseConfig");
  found = found && egl.find(egl_lib, egl.create_context, "eglCreateContext");
  found = found && egl.find(egl_lib, egl.destroy_context, "eglDestroyContext");
  found = found && egl.find(egl_lib, egl.create_pbuffer, "eglCreatePbufferSurface");
  found = found && egl.find(egl_lib, egl.destroy_surface, "eglDestroySurface");
  found = found && egl.find(egl_lib, egl.make_current, "eglMakeCurrent");
  found = found && egl.find(egl_lib, egl.release_thread, "eglReleaseThread");
  if (!found) return std::unexpected(std::format("{} lacks the EGL 1.4 functions", kEgl));
  // EGL 1.5's name first, then the extension's: the same call.
  if (!egl.find(egl_lib, egl.get_platform_display, "eglGetPlatformDisplay")) {
    egl.find(egl_lib, egl.get_platform_display, "eglGetPlatformDisplayEXT");
  }
  // The GLES library is asked first. If it cannot be loaded, the next line tries libEGL and
  // eglGetProcAddress, so its absence alone is not yet an error.
  if (void* gles = library(kGles); gles != nullptr) egl.find(gles, egl.gl_get_string, "glGetString");
  if (egl.gl_get_string == nullptr) egl.find(egl_lib, egl.gl_get_string, "glGetString");
  if (egl.gl_get_string == nullptr) return std::unexpected(std::format("cannot load {}", kGles));

  // This text survives only if there was no display to try; each failed attempt replaces it.
  std::string why = "no EGL display";
  for (EGLDisplay display : candidate_displays(egl, window_system)) {
    EGLint major = 0;
    EGLint minor = 0;
    if (egl.initialize(display, &major, &minor) != EGL_TRUE) {
      why = "EGL cannot initialise the display";
      continue;
    }
    auto renderer = renderer_on(egl, display);
    // Let go of it all: the window asks before its view exists, and WebKit
    // sets up OpenGL for itself only with the view.
    egl.terminate(display);
    // Drops the thread's EGL state, including the bound API, which is why renderer_on binds it
    // anew for each display. This runs before the result is looked at, so success and failure
    // clean up alike.
    egl.release_thread();
    if (renderer) return renderer;
    why = renderer.error();
  }
  return std::unexpected(why);
}

}  // namespace app_lib::shell::gtk
