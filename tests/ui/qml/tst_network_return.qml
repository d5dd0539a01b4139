import QtQuick
import QtTest
import KAVROFerrow.Ui
import KAVROFerrow.SendTest
import KAVROFerrow.TransfersTest

// The network coming back in the shell over the real state layer: a transfer cut off by
// the reference service going away is offered again by the window's notice once the
// (test's) network returns, and "Resume" completes it; the Settings switch that makes such
// transfers resume by themselves writes the preferences file.
TestCase {
    id: testCase
    name: "NetworkReturn"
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
    }
    // Whatever a case did, the next test file finds the service serving.
    function cleanup() {
        testService.start()
        testApp.setOnline(true)
    }

    function waitStatus(item, id, status, ms) {
        tryVerify(() => SendTools.recordStatus(item, id) === status, ms || 20000,
                  id + " " + status + ", is " + SendTools.recordStatus(item, id))
    }

    function test_noticeOffersTheCutTransferAndResumeCompletesIt() {
        const shell = createTemporaryObject(shellComponent, testCase)
        const notice = findChild(shell, "connectionNotice")
        TransfersTools.send(shell, testApp.writeFile("cut.bin", 128 * 1024 * 1024))
        let id = ""
        tryVerify(() => (id = TransfersTools.idOf(shell, "cut.bin")).length > 0
                        && SendTools.recordStatus(shell, id) === "uploading", 30000)
        testService.stop()
        waitStatus(shell, id, "failed", 30000)
        tryVerify(() => !testService.running, 30000)
        verify(!notice.visible, "a failure alone offers nothing")

        testApp.setOnline(false)
        testService.start()
        testApp.setOnline(true)
        tryVerify(() => notice.visible)
        compare(findChild(notice, "connectionNoticeText").text, "Connection is back.")
        const action = findChild(notice, "connectionNoticeAction")
        compare(action.text, "Resume")
        compare(notice.Accessible.name, "Connection is back.")
        compare(action.Accessible.name, "Resume")
        compare(SendTools.recordStatus(shell, id), "failed")

        mouseClick(action)
        verify(!notice.visible)
        waitStatus(shell, id, "ready", 60000)
        SendTools.revoke(shell, id)
        waitStatus(shell, id, "revoked")
    }

    function test_theSwitchIsOffAndWritesThePreferencesFile() {
        const shell = createTemporaryObject(shellComponent, testCase)
        ShellModel.select(2)
        const stack = findChild(shell, "pageStack")
        tryVerify(() => stack.currentItem && stack.currentItem.objectName === "settings"
                        && !stack.busy)
        const toggle = findChild(stack.currentItem, "resumeSwitch")
        compare(toggle.Accessible.name, "Resume automatically when the connection returns")
        compare(toggle.Accessible.role, Accessible.CheckBox)
        verify(!toggle.checked)

        const saved = on => testApp.readDataFile("preferences.json")
                                .indexOf('"resumeWhenOnline": ' + on) >= 0
        mouseClick(toggle)
        verify(toggle.checked)
        tryVerify(() => saved(true), 5000, testApp.readDataFile("preferences.json"))
        mouseClick(toggle)
        verify(!toggle.checked)
        tryVerify(() => saved(false), 5000, testApp.readDataFile("preferences.json"))
    }
}
