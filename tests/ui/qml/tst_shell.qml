import QtQuick
import QtTest
import KAVROFerrow.Ui

// The shell over a fresh application: sections, sidebar, plan card, keyboard.
TestCase {
    id: testCase
    name: "Shell"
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
        ShellModel.select(0)
    }

    function pageTitle(shell) {
        const stack = findChild(shell, "pageStack")
        return findChild(stack.currentItem, "pageTitle").text
    }

    function test_opensOnSendPage() {
        const shell = createTemporaryObject(shellComponent, testCase)
        compare(pageTitle(shell), "Send a file")
        compare(findChild(shell, "sidebar").width, 232)
        compare(findChild(shell, "dragStrip").height, 38)
    }

    function test_navItemsSwitchPagesWithACrossFade() {
        const shell = createTemporaryObject(shellComponent, testCase)
        const stack = findChild(shell, "pageStack")
        mouseClick(findChild(shell, "navTransfers"))
        compare(ShellModel.section, 1)
        // The incoming page fades in over 180 ms.
        tryVerify(() => stack.currentItem.objectName === "transfers")
        verify(stack.busy || stack.currentItem.opacity < 1)
        tryVerify(() => !stack.busy, 1000)
        compare(stack.currentItem.opacity, 1)
        compare(pageTitle(shell), "Transfers")
        mouseClick(findChild(shell, "navSettings"))
        tryVerify(() => !stack.busy && pageTitle(shell) === "Settings", 1000)
        mouseClick(findChild(shell, "navSend"))
        tryVerify(() => !stack.busy && pageTitle(shell) === "Send a file", 1000)
    }

    function test_noCountWithoutTransfersInProgress() {
        const shell = createTemporaryObject(shellComponent, testCase)
        const pill = findChild(findChild(shell, "navTransfers"), "navCount")
        compare(ShellModel.transfersCount, "")
        verify(!pill.visible)
    }

    function test_signedOutPlanCardOffersSignIn() {
        const shell = createTemporaryObject(shellComponent, testCase)
        compare(ShellModel.planLabel, "FREE")
        compare(findChild(shell, "planLine").text, "2 GB per transfer · 7 days")
        const link = findChild(shell, "planLink")
        verify(link.visible)
        compare(link.Accessible.name, "Sign in with Halcyra →")
        signInSpy.clear()
        mouseClick(link)
        compare(signInSpy.count, 1)
        // The sheet it opened closes on Escape and gives the keyboard back to the shell.
        keyClick(Qt.Key_Escape)
    }

    SignalSpy {
        id: signInSpy
        target: ShellModel
        signalName: "signInRequested"
    }

    function test_keyboardReachesAndActivatesTheNavItems() {
        const shell = createTemporaryObject(shellComponent, testCase)
        const transfers = findChild(shell, "navTransfers")
        // Tab moves through the window buttons and the items; Return activates.
        let steps = 0
        while (!transfers.activeFocus && steps++ < 10)
            keyClick(Qt.Key_Tab)
        verify(transfers.activeFocus, "Tab never reached the Transfers item")
        keyClick(Qt.Key_Return)
        compare(ShellModel.section, 1)
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Space)
        compare(ShellModel.section, 2)
    }

    function test_tabGoesOnFromTheSidebarIntoThePage() {
        const shell = createTemporaryObject(shellComponent, testCase)
        const stack = findChild(shell, "pageStack")
        const zone = findChild(stack.currentItem, "dropZone").children[0]
        let steps = 0
        while (!zone.activeFocus && steps++ < 15)
            keyClick(Qt.Key_Tab)
        verify(zone.activeFocus, "Tab never reached the drop zone")
        // Return on the drop zone opens the file picker.
        const picks = testApp.picks
        keyClick(Qt.Key_Return)
        tryCompare(testApp, "picks", picks + 1)
    }
}
