// The display's GL, asked through EGL (libepoxy loads it when first called). Kept apart from
// the window's shell: the X11 headers define names (None, Success, ...) that its own code uses.
#include "shell/gtk_gl_probe.h"

#include <epoxy/egl.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cstring>

namespace dosarin {

bool glIsSoftwareOrMissing() {
    GdkDisplay* display = gdk_display_get_default();
    EGLDisplay egl = EGL_NO_DISPLAY;
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display))
        egl = eglGetDisplay(
            reinterpret_cast<EGLNativeDisplayType>(gdk_x11_display_get_xdisplay(display)));
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display))
        egl = eglGetDisplay(
            reinterpret_cast<EGLNativeDisplayType>(gdk_wayland_display_get_wl_display(display)));
#endif
    if (egl == EGL_NO_DISPLAY || !eglInitialize(egl, nullptr, nullptr)) return true;
    // A display whose device says it is Mesa's software device draws GL on the processor;
    // one that cannot say (an older EGL, another vendor's) is taken to have a driver.
    bool software = false;
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    EGLAttrib device = 0;
    if (client && std::strstr(client, "EGL_EXT_device_query") &&
        eglQueryDisplayAttribEXT(egl, EGL_DEVICE_EXT, &device) && device) {
        const char* features =
            eglQueryDeviceStringEXT(reinterpret_cast<EGLDeviceEXT>(device), EGL_EXTENSIONS);
        software = features && std::strstr(features, "EGL_MESA_device_software");
    }
    eglTerminate(egl);
    return software;
}

}  // namespace dosarin
