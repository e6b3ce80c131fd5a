#!/usr/bin/env python3
"""Types keys into the X display ($DISPLAY) as a user would, through the XTest extension.

usage: x11_keys.py WINDOW-NAME KEY...
Waits (at most 120 s) until a window named WINDOW-NAME is mapped, gives it the input focus as a
window manager would and waits until it holds it, then presses and releases each KEY (an X keysym name: Return, Escape, End, a letter, EuroSign...) with a short pause between
them; a keysym the keyboard map has no key for is given a free keycode first.
Exit status 0 when the keys were sent, 1 when the window never showed or never took the focus.
"""
import ctypes
import subprocess
import sys
import time


def shown_window(name):
    """The id of the viewable window named `name`, None while there is none."""
    r = subprocess.run(["xwininfo", "-name", name], capture_output=True, text=True)
    if r.returncode != 0 or "IsViewable" not in r.stdout:
        return None
    for line in r.stdout.splitlines():
        if "Window id:" in line:
            return int(line.split("Window id:")[1].split()[0], 16)
    return None


def main():
    name, keys = sys.argv[1], sys.argv[2:]
    # A loaded machine can take long to start the dialog; the wait ends at the event itself.
    deadline = time.time() + 120
    window = shown_window(name)
    while window is None:
        if time.time() > deadline:
            return 1
        time.sleep(0.1)
        window = shown_window(name)
    x11 = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int)]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    display = x11.XOpenDisplay(None)
    if not display:
        return 1
    # Keys typed before the dialog holds the focus would go nowhere. The dialog asks for the focus
    # itself when it is shown, but on a loaded machine that request can come before the server
    # made the window viewable and is then refused; with no window manager on this display
    # nobody gives it the focus later. So do what a window manager does: give the shown dialog
    # the focus, and wait until it holds it. A refused request (the window going away meanwhile)
    # is ignored instead of ending this script.
    error_handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
    x11.XSetErrorHandler.argtypes = [ctypes.c_void_p]
    x11.XSetErrorHandler(ctypes.cast(error_handler, ctypes.c_void_p))
    x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    revert_to_parent, current_time = 2, 0
    focus, revert = ctypes.c_ulong(), ctypes.c_int()
    while True:
        x11.XGetInputFocus(display, ctypes.byref(focus), ctypes.byref(revert))
        if focus.value == window:
            break
        if time.time() > deadline:
            return 1
        x11.XSetInputFocus(display, window, revert_to_parent, current_time)
        x11.XSync(display, 0)
        time.sleep(0.05)
    x11.XChangeKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                           ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
    spare = 255  # a keycode the keymap leaves free, given to keysyms it has no key for
    for key in keys:
        keysym = x11.XStringToKeysym(key.encode())
        code = x11.XKeysymToKeycode(display, keysym)
        if code == 0:
            x11.XChangeKeyboardMapping(display, spare, 1, ctypes.byref(ctypes.c_ulong(keysym)), 1)
            x11.XSync(display, 0)
            time.sleep(0.15)
            code = spare
            spare -= 1
        xtst.XTestFakeKeyEvent(display, code, 1, 0)
        xtst.XTestFakeKeyEvent(display, code, 0, 0)
        x11.XFlush(display)
        time.sleep(0.15)
    x11.XCloseDisplay(display)
    return 0


if __name__ == "__main__":
    sys.exit(main())
