import QtQuick
import QtTest
import KAVROFerrow.Ui
import KAVROFerrow.TransfersTest

// The sign-in sheet in the shell, over the real account controller and the reference
// service's panel (ada@example.com is Plus, bob@example.com Free): a wrong password, a
// right one, Escape while busy, and "Sign out" while it runs.
TestCase {
    id: testCase
    name: "SignIn"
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

    // A shell, signed out, with the sign-in sheet opened from the sidebar's plan card.
    function openSheet() {
        const shell = createTemporaryObject(shellComponent, testCase)
        if (TransfersTools.accountEmail(shell) !== "") {
            TransfersTools.signOut(shell)
            tryVerify(() => TransfersTools.accountEmail(shell) === "" && !TransfersTools.accountBusy(shell))
        }
        tryCompare(ShellModel, "planLink", "Sign in with Halcyra →")
        mouseClick(findChild(shell, "planLink"))
        let sheet = null
        tryVerify(() => (sheet = findChild(shell.Window.window.contentItem, "signInSheet")) !== null
                        && sheet.opened, 2000, "the sheet opens")
        return {shell: shell, sheet: sheet}
    }
    function input(sheet, name) {
        return findChild(sheet.contentItem, name + "Input")
    }
    function type(field, text) {
        field.forceActiveFocus()
        for (const c of text)
            keyClick(c)
    }

    function test_emptySheetFocusesTheEmailAndChecksTheAddress() {
        const s = openSheet()
        const email = input(s.sheet, "emailField")
        verify(email.activeFocus)
        const submit = findChild(s.sheet.contentItem, "signInSubmit")
        verify(!submit.enabled)
        type(email, "ada@example")
        type(input(s.sheet, "passwordField"), "x")
        verify(submit.enabled)
        mouseClick(submit)
        compare(findChild(s.sheet.contentItem, "emailFieldError").text, "Enter the email you use for Halcyra.")
        verify(email.activeFocus)
        verify(!s.sheet.viewModel.busy)
        type(email, ".com")
        verify(!findChild(s.sheet.contentItem, "emailFieldError").visible)

        const toggle = findChild(s.sheet.contentItem, "showPasswordButton")
        compare(toggle.tooltip, "Show password")
        compare(input(s.sheet, "passwordField").echoMode, TextInput.Password)
        mouseClick(toggle)
        compare(toggle.tooltip, "Hide password")
        compare(input(s.sheet, "passwordField").echoMode, TextInput.Normal)

        const closed = []
        s.sheet.finished.connect(result => closed.push(result))
        mouseClick(findChild(s.sheet.contentItem, "closeButton"))
        tryCompare(closed, "length", 1)
        compare(closed[0], false)
    }

    function test_wrongPasswordShowsThePadlockAndEmptiesThePassword() {
        const s = openSheet()
        type(input(s.sheet, "emailField"), "ada@example.com")
        const password = input(s.sheet, "passwordField")
        type(password, "wrong horse")
        keyClick(Qt.Key_Return)
        const banner = findChild(s.sheet.contentItem, "errorBanner")
        tryVerify(() => banner.visible, 10000)
        compare(findChild(banner, "bannerText").text, "Email or password is not right.")
        compare(findChild(banner, "bannerIcon").text, Icons.lock)
        compare(findChild(banner, "bannerIcon").color, Brand.error)
        compare(password.text, "")
        verify(password.activeFocus)
        compare(input(s.sheet, "emailField").text, "ada@example.com")
        compare(TransfersTools.accountEmail(s.shell), "")
        s.sheet.close()
    }

    function test_rightPasswordClosesTheSheetAndSignsTheShellIn() {
        const s = openSheet()
        const closed = []
        s.sheet.finished.connect(result => closed.push(result))
        type(input(s.sheet, "emailField"), "  bob@example.com ")
        type(input(s.sheet, "passwordField"), "battery staple")
        mouseClick(findChild(s.sheet.contentItem, "signInSubmit"))
        tryCompare(closed, "length", 1, 10000)
        compare(closed[0], true)
        compare(TransfersTools.accountEmail(s.shell), "bob@example.com")
        tryVerify(() => ShellModel.planLink.indexOf("Renew at ") === 0, 10000, ShellModel.planLink)

        // Settings shows the signed-in Free card, with its renew strip.
        mouseClick(findChild(s.shell, "navSettings"))
        const stack = findChild(s.shell, "pageStack")
        tryVerify(() => stack.currentItem.objectName === "settings" && !stack.busy)
        const card = findChild(stack.currentItem, "accountCard")
        tryCompare(findChild(card, "accountTitle"), "text", "bob@example.com")
        tryVerify(() => findChild(card, "planChip").visible, 10000)
        verify(findChild(card, "renewStrip").visible)
    }

    function test_signOutIsDisabledWhileItRuns() {
        const s = openSheet()
        type(input(s.sheet, "emailField"), "ada@example.com")
        type(input(s.sheet, "passwordField"), "correct horse")
        keyClick(Qt.Key_Return)
        tryVerify(() => !s.sheet.visible, 10000)
        mouseClick(findChild(s.shell, "navSettings"))
        const stack = findChild(s.shell, "pageStack")
        tryVerify(() => stack.currentItem.objectName === "settings" && !stack.busy)
        const card = findChild(stack.currentItem, "accountCard")
        tryCompare(findChild(card, "accountLine"), "text",
                   "50.0 GB per transfer · links live 30 days · unlimited active links", 10000)
        const signOut = findChild(card, "signOutButton")
        verify(signOut.enabled)
        mouseClick(signOut)
        verify(!signOut.enabled, "disabled as soon as the sign-out starts")
        tryCompare(findChild(card, "accountTitle"), "text", "Free", 10000)
        verify(findChild(card, "signInButton").enabled)
    }

    function test_escapeWhileBusyClosesTheSheetAndTheSignInStillLands() {
        const s = openSheet()
        const closed = []
        s.sheet.finished.connect(result => closed.push(result))
        type(input(s.sheet, "emailField"), "ada@example.com")
        type(input(s.sheet, "passwordField"), "correct horse")
        mouseClick(findChild(s.sheet.contentItem, "signInSubmit"))
        verify(s.sheet.viewModel.busy)
        verify(!findChild(s.sheet.contentItem, "closeButton").enabled)
        verify(!input(s.sheet, "emailField").enabled)
        verify(!input(s.sheet, "passwordField").enabled)
        keyClick(Qt.Key_Escape)
        compare(closed.length, 1)
        compare(closed[0], false)
        tryCompare(ShellModel, "planLabel", "PLUS", 10000)
        compare(TransfersTools.accountEmail(s.shell), "ada@example.com")
    }
}
