import QtQuick
import QtTest
import KAVROFerrow.Ui

// The Settings page in the shell over a fresh application: its lines once the engine runs,
// and "Check now" ending in a notice of the window that says why the check failed (the
// test application has no updater).
TestCase {
    id: testCase
    name: "SettingsPage"
    width: 1080
    height: 720
    visible: true
    when: windowShown

    Component {
        id: shellComponent
        Shell {
            width: 1080
            height: 720
        }
    }

    function init() {
        failOnWarning(/.*/)
        ShellModel.select(2)
    }

    function settingsOf(shell) {
        const stack = findChild(shell, "pageStack")
        tryVerify(() => stack.currentItem && stack.currentItem.objectName === "settings" && !stack.busy)
        return stack.currentItem
    }
    // The page scrolls: brings item into view before a click on it.
    function scrollTo(page, item) {
        const y = item.mapToItem(page.contentItem, 0, 0).y
        page.contentY = Math.max(0, Math.min(y - 40, page.contentHeight - page.height))
    }
    function value(page, title) {
        return findChild(findChild(page, "line_" + title), "lineValue").text
    }

    function test_linesNameTheEngineAndTheKeychain() {
        const page = settingsOf(createTemporaryObject(shellComponent, testCase))
        tryVerify(() => value(page, "Encryption") !== "XChaCha20-Poly1305 · \u2026", 10000)
        verify(value(page, "Encryption").indexOf("XChaCha20-Poly1305 · ") === 0)
        compare(value(page, "Keys"), "Secret Service")
        tryVerify(() => findChild(findChild(page, "line_Data folder"), "lineNote").text.length > 0)
        compare(value(page, "Updates"), "Check now")
        compare(findChild(page, "accountTitle").text, "Free")
    }

    function test_checkNowThatFailsSaysWhyInTheWindow() {
        const shell = createTemporaryObject(shellComponent, testCase)
        const page = settingsOf(shell)
        const notice = findChild(shell, "updateNotice")
        verify(!notice.visible)
        scrollTo(page, findChild(page, "line_Updates"))
        mouseClick(findChild(page, "line_Updates"))
        tryVerify(() => notice.visible, 5000)
        compare(findChild(notice, "updateNoticeText").text, "This build has no updater.")
        verify(!findChild(notice, "updateNoticeAction").visible)
        mouseClick(findChild(notice, "updateNoticeDismiss"))
        verify(!notice.visible)
    }
}
