/* Test helper: holds a global key grab, as another program would, until killed.
 * Usage: grab_key <keysym name> [ctrl] [shift] [alt] [super]
 * Prints "grabbed" once the X server has accepted the grab. */
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int failed = 0;
static int on_error(Display* d, XErrorEvent* e) { (void)d; failed = e->error_code; return 0; }

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) return 3;
  unsigned mods = 0;
  for (int i = 2; i < argc; ++i) {
    if (!strcmp(argv[i], "ctrl")) mods |= ControlMask;
    if (!strcmp(argv[i], "shift")) mods |= ShiftMask;
    if (!strcmp(argv[i], "alt")) mods |= Mod1Mask;
    if (!strcmp(argv[i], "super")) mods |= Mod4Mask;
  }
  KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(argv[1]));
  if (!code) return 4;
  XSetErrorHandler(on_error);
  XGrabKey(dpy, code, mods, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  if (failed) return 5;
  printf("grabbed\n");
  fflush(stdout);
  for (;;) pause();
}
