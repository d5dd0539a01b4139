"""The desktop window as a screen reader meets it, through AT-SPI: every control that shows
has a name, the sections can be chosen with the reader's Press action, the Settings
switch flips with Toggle, and Tab reaches the window buttons, the sections and the drop
zone. Run by accessibility_test.sh.
"""
import json
import os
import subprocess
import sys
import time

import pyatspi

from a11y_tree import application, walk

CONTROLS = {
    pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX,
    pyatspi.ROLE_RADIO_BUTTON, pyatspi.ROLE_LINK, pyatspi.ROLE_PAGE_TAB,
    pyatspi.ROLE_SCROLL_BAR, pyatspi.ROLE_PROGRESS_BAR, pyatspi.ROLE_ENTRY,
    pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_SLIDER,
}
failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, file=sys.stderr)


def showing(node):
    return node.getState().contains(pyatspi.STATE_SHOWING)


def find(app, role, name):
    for node in walk(app):
        if node.getRole() == role and node.name == name and showing(node):
            return node
    return None


def wait_for_heading(app, name, what):
    for _ in range(50):
        if find(app, pyatspi.ROLE_HEADING, name):
            return True
        time.sleep(0.1)
    fail(f"{what}: no heading {name!r} showed")
    return False


def press(node, what="Press"):
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    action.doAction(names.index(what))


def focused(app):
    # Focus scopes around the focused control report focus too: the deepest one is it.
    name = None
    for node in walk(app):
        if node.getState().contains(pyatspi.STATE_FOCUSED):
            name = node.name
    return name


app = application()
time.sleep(1)

# Every control on screen has a name a reader can say.
for page in ("Send", "Transfers", "Settings"):
    button = find(app, pyatspi.ROLE_PUSH_BUTTON, page)
    if button is None:
        fail(f"no {page!r} section button")
        continue
    press(button)
    time.sleep(0.6)
    heading = "Send a file" if page == "Send" else page
    wait_for_heading(app, heading, f"pressing {page!r}")
    unnamed = [node.getRoleName() for node in walk(app)
               if node.getRole() in CONTROLS and showing(node) and not node.name.strip()]
    if unnamed:
        fail(f"on {page}: controls without a name: {', '.join(unnamed)}")
    else:
        print(f"{page}: every control showing has a name")

# Still on Settings: the Transfers switch is a check box that the reader's Toggle flips.
RESUME = "Resume automatically when the connection returns"
switch = find(app, pyatspi.ROLE_CHECK_BOX, RESUME)
if switch is None:
    fail(f"no check box {RESUME!r} on Settings")
else:
    # The choice reaches the preferences file in the data folder, not only the drawing.
    saved = os.path.join(os.environ["XDG_DATA_HOME"], "KAVROFerrow", "preferences.json")

    def state():
        try:
            with open(saved) as f:
                on = json.load(f).get("resumeWhenOnline")
        except (OSError, ValueError):
            on = None
        return switch.getState().contains(pyatspi.STATE_CHECKED), on

    for want in (True, False):
        press(switch, "Toggle")
        for _ in range(30):
            if state() == (want, want):
                break
            time.sleep(0.1)
        if state() != (want, want):
            fail(f"Toggle on {RESUME!r}: (checked, saved) is {state()}, not {(want, want)}")
    print(f"{RESUME}: a check box, flipped and saved both ways by Toggle")

# Back on Send, Tab walks the controls in order of the window.
press(find(app, pyatspi.ROLE_PUSH_BUTTON, "Send"))
time.sleep(0.6)
reached = []
for _ in range(20):
    subprocess.run(["xdotool", "key", "Tab"], check=True)
    time.sleep(0.15)
    name = focused(app)
    if name and name not in reached:
        reached.append(name)
print("Tab reaches: " + " | ".join(reached))
for name in ("Close", "Minimise", "Maximise", "Send", "Transfers", "Settings",
             "Sign in with Halcyra \u2192",
             "Drop a file here, or choose a file from this computer"):
    if name not in reached:
        fail(f"Tab never reaches {name!r}")

# The sign-in sheet: every field is named (the password one too), and "Sign in" on the
# empty form is disabled for the reader as well, and ignores its Press.
def enabled(node):
    return node.getState().contains(pyatspi.STATE_ENABLED)


opener = next((n for n in walk(app) if n.name == "Sign in with Halcyra \u2192" and showing(n)), None)
if opener is None:
    fail("no 'Sign in with Halcyra \u2192' on Send")
else:
    press(opener)
    submit = None
    for _ in range(150):
        submit = find(app, pyatspi.ROLE_PUSH_BUTTON, "Sign in")
        if submit:
            break
        time.sleep(0.1)
    fields = {n.getRoleName(): n.name for n in walk(app)
              if n.getRole() in (pyatspi.ROLE_ENTRY, pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_TEXT)
              and showing(n) and n.getState().contains(pyatspi.STATE_EDITABLE)}
    if fields.get("password text") != "Password":
        fail(f"the password field is named {fields.get('password text')!r}, not 'Password'")
    unnamed = [node.getRoleName() for node in walk(app)
               if node.getRole() in CONTROLS and showing(node) and not node.name.strip()]
    if unnamed:
        fail(f"on the sign-in sheet: controls without a name: {', '.join(unnamed)}")
    if submit is None:
        fail("no 'Sign in' button on the sign-in sheet")
    elif enabled(submit):
        fail("'Sign in' on the empty form is reported enabled")
    else:
        press(submit)
        time.sleep(1)
        if find(app, pyatspi.ROLE_PUSH_BUTTON, "Signing in"):
            fail("pressing the disabled 'Sign in' started a sign-in")
        else:
            print("Sign-in sheet: fields named, 'Sign in' disabled for the reader and ignores Press")

sys.exit(1 if failures else 0)
