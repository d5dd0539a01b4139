"""Reads and presses kavroferrow's window through AT-SPI, as a screen reader would, one step
after another; exits 1 at the first step that fails. Used by quit_test.mjs.

  a11y_steps.py STEP...
    show=NAME   something named NAME shows (within 20 s)
    gone=NAME   nothing named NAME shows any more (within 20 s)
    press=NAME  press the button named NAME with the reader's Press action
    disabled=NAME  the button named NAME shows and is not enabled
    app=NAME    the steps after it read the application named NAME (KAVROFerrow at first)
"""
import sys
import time

import pyatspi

from a11y_tree import application, walk


def showing(app, name, role=None):
    for node in walk(app):
        if node.name == name and (role is None or node.getRole() == role) \
                and node.getState().contains(pyatspi.STATE_SHOWING):
            return node
    return None


def until(condition):
    for _ in range(200):
        found = condition()
        if found:
            return found
        time.sleep(0.1)
    return None


app = application()
for step in sys.argv[1:]:
    kind, _, name = step.partition("=")
    if kind == "app":
        app = application(name)
        ok = True
    elif kind == "show":
        ok = until(lambda: showing(app, name))
    elif kind == "gone":
        ok = until(lambda: showing(app, name) is None)
    elif kind == "disabled":
        button = until(lambda: showing(app, name, pyatspi.ROLE_PUSH_BUTTON))
        ok = button is not None and not button.getState().contains(pyatspi.STATE_ENABLED)
    elif kind == "press":
        button = until(lambda: showing(app, name, pyatspi.ROLE_PUSH_BUTTON))
        ok = button is not None
        if ok:
            action = button.queryAction()
            names = [action.getName(i) for i in range(action.nActions)]
            action.doAction(names.index("Press"))
    else:
        sys.exit(f"FAIL: unknown step {step!r}")
    if not ok:
        sys.exit(f"FAIL: {step}")
    print(f"ok: {step}")
