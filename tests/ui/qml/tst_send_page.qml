import QtQuick
import QtTest
import KAVROFerrow.Ui
import KAVROFerrow.SendTest

// The Send page over the real state layer and the reference service: a pick or a drop
// starts a send, the page follows it to the link card, and the card's and the page's
// controls do what they say. One application serves the whole file, so every case ends
// with the page back on the drop zone.
TestCase {
    id: testCase
    name: "SendPage"
    width: 848
    height: 682
    visible: true
    when: windowShown

    Component {
        id: pageComponent
        SendPage {
            width: testCase.width
            height: testCase.height
        }
    }
    CopyNotice {
        id: notice
        anchors.horizontalCenter: parent.horizontalCenter
        y: 16
    }
    SignalSpy {
        id: copies
        target: Widgets
        signalName: "linkCopied"
    }

    function init() {
        failOnWarning(/.*/)
    }

    // Takes the page's transfer off the page and revokes it: the service allows a free
    // device three live links, and the cases together make more.
    function finish(page) {
        const vm = page.viewModel
        const id = vm.currentId
        if (vm.hasCurrent)
            vm.dismissCurrent()
        if (id.length > 0) {
            SendTools.revoke(page, id)
            tryVerify(() => SendTools.recordStatus(page, id) === "revoked", 10000)
        }
    }

    function makePage() {
        const page = createTemporaryObject(pageComponent, testCase)
        verify(page)
        // A case that failed half-way may have left its transfer on the page.
        finish(page)
        return page
    }

    // Waits for the page's transfer to become ready; fails naming where it stands.
    function waitReady(vm) {
        for (let waited = 0; waited < 30000 && !vm.currentReady; waited += 50)
            wait(50)
        verify(vm.currentReady, "ready, not " + vm.status + " (" + vm.phaseTitle + ": " + vm.phaseSubtitle + ")")
    }

    // Sends a small file by a drop and waits for its link card.
    function sendToReady(page, name) {
        SendTools.dropFiles(findChild(page, "dropZone"), [testApp.writeFile(name, 100 * 1024)])
        waitReady(page.viewModel)
        const link = findChild(page, "linkText")
        tryVerify(() => link && link.text.indexOf("#k=") > 0, 5000, "the link is shown")
        return link.text
    }

    function test_pickedFileGoesThroughThePhasesToTheLinkCard() {
        const page = makePage()
        const vm = page.viewModel
        const titles = []
        const note = () => {
            if (vm.hasCurrent && !vm.currentReady && titles[titles.length - 1] !== vm.phaseTitle)
                titles.push(vm.phaseTitle)
        }
        vm.changed.connect(note)
        testApp.answerNextPick(testApp.writeFile("film.mov", 20 * 1024 * 1024))
        mouseClick(findChild(page, "dropZone"))
        compare(testApp.picks, 1)
        tryVerify(() => vm.hasCurrent, 5000)
        verify(findChild(page, "currentTransfer").visible)
        compare(findChild(page, "fileName").text, "film.mov")
        waitReady(vm)
        vm.changed.disconnect(note)

        const order = ["Reading and fingerprinting\u2026", "Creating the transfer\u2026",
                       "Encrypting and uploading", "Sealing\u2026"]
        compare(titles[0], order[0])
        verify(titles.indexOf("Encrypting and uploading") >= 0, titles.join(" / "))
        for (let i = 1; i < titles.length; ++i)
            verify(order.indexOf(titles[i]) >= order.indexOf(titles[i - 1]), titles.join(" / "))
        verify(!findChild(page, "currentTransfer").visible)
        const link = findChild(page, "linkText")
        tryVerify(() => link.text.indexOf("#k=") > 0)
        verify(findChild(page, "copyLinkButton").enabled)

        finish(page)
    }

    // The options row as the reference service offers it: a choice made with the pointer and
    // a password typed reach the link, and its card repeats them.
    function test_linkOptionsChosenInTheRowReachTheLinkCard() {
        const page = makePage()
        const row = findChild(page, "linkOptions")
        tryVerify(() => row.visible, 10000, "the options row shows")
        const downloads = findChild(row, "downloadsChoice")
        compare(downloads.displayText, "Unlimited")
        compare(downloads.Accessible.name, "Downloads: Unlimited")
        mouseClick(downloads)
        tryVerify(() => downloads.popup.opened)
        const first = downloads.popup.contentItem.itemAtIndex(0)
        mouseClick(first)
        tryVerify(() => !downloads.popup.opened)
        compare(row.options.downloadIndex, 0)
        const password = findChild(row, "passwordField")
        mouseClick(password)
        for (const c of "kite")
            keyClick(c)
        compare(row.options.password, "kite")
        verify(findChild(row, "passwordHint").visible)

        sendToReady(page, "chosen.txt")
        compare(findChild(page, "linkSubLine").text.split("  \u00b7  ").slice(-1)[0], "1 download \u00b7 password")
        // The password is not kept for the next file; the limit is.
        compare(row.options.password, "")
        compare(row.options.downloadIndex, 0)
        finish(page)
    }

    function test_dragLightsTheZoneAndTwoFilesShowTheNotice() {
        const page = makePage()
        const zone = findChild(page, "dropZone")
        const a = testApp.writeFile("a.txt", 10), b = testApp.writeFile("b.txt", 10)
        const before = SendTools.recordCount(page)

        verify(SendTools.dragEnter(zone, [a]))
        verify(page.dragging)
        compare(findChild(page, "dropTitle").text, "Release to encrypt and send")
        SendTools.dragLeave(zone)
        verify(!page.dragging)
        compare(findChild(page, "dropTitle").text, "Drop a file here")

        SendTools.dropFiles(zone, [a, b])
        verify(!page.dragging)
        const notice = findChild(page, "oneFileNotice")
        verify(notice.visible)
        compare(findChild(page, "noticeText").text, "One file at a time \u2014 zip a folder first.")
        wait(50)
        compare(SendTools.recordCount(page), before, "nothing was sent")
        verify(!page.viewModel.hasCurrent)

        // A single file is sent, and the notice goes.
        SendTools.dropFiles(zone, [a])
        verify(!notice.visible)
        tryVerify(() => page.viewModel.currentReady, 20000)
        compare(SendTools.recordCount(page), before + 1)
        finish(page)
    }

    function test_copyLinkPutsTheShownLinkOnTheClipboardWithOneNotice() {
        const page = makePage()
        const shown = sendToReady(page, "copy.txt")
        SendTools.setClipboardText("")
        copies.clear()
        mouseClick(findChild(page, "copyLinkButton"))
        tryVerify(() => SendTools.clipboardText() === shown, 2000)
        compare(copies.count, 1)
        verify(notice.visible)
        finish(page)
    }

    function test_cardControlsStayDisabledWithoutTheLink() {
        const page = makePage()
        sendToReady(page, "locked.txt")
        compare(findChild(page, "qrButton").text, "Show QR")
        verify(findChild(page, "qrButton").enabled)

        // The page made again (the user came back) asks for the link again; the keychain
        // now fails: nothing to copy, show or open.
        SendTools.failKeychainReads(page, true)
        const again = createTemporaryObject(pageComponent, testCase)
        tryCompare(findChild(again, "linkText"), "text", "Key not found in the keychain.")
        for (const name of ["copyLinkButton", "qrButton", "openButton"])
            verify(!findChild(again, name).enabled, name)
        mouseClick(findChild(again, "qrButton"))
        compare(findChild(again, "qrArea").height, 0)
        SendTools.failKeychainReads(page, false)
        finish(page)
    }

    function test_revokeAsksFirstAndKeepChangesNothing() {
        const page = makePage()
        sendToReady(page, "revoke.txt")
        const vm = page.viewModel
        const id = vm.currentId
        const dialog = page.confirmDialog

        mouseClick(findChild(page, "revokeLinkButton"))
        tryVerify(() => dialog.opened)
        compare(dialog.heading, "Revoke this link?")
        mouseClick(findChild(dialog.contentItem, "keepButton"))
        tryVerify(() => !dialog.visible)
        verify(vm.currentReady)
        compare(SendTools.recordStatus(page, id), "ready")

        mouseClick(findChild(page, "revokeLinkButton"))
        tryVerify(() => dialog.opened)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !dialog.visible)
        verify(vm.currentReady)
        compare(SendTools.recordStatus(page, id), "ready")

        mouseClick(findChild(page, "revokeLinkButton"))
        tryVerify(() => dialog.opened)
        mouseClick(findChild(dialog.contentItem, "revokeButton"))
        tryVerify(() => !vm.hasCurrent, 10000, "back on the drop zone")
        verify(findChild(page, "dropZone").visible)
        compare(SendTools.recordStatus(page, id), "revoked")
    }

    function test_sendAnotherFileKeepsTheRecordListed() {
        const page = makePage()
        sendToReady(page, "another.txt")
        const id = page.viewModel.currentId
        mouseClick(findChild(page, "readySendAnotherButton"))
        verify(!page.viewModel.hasCurrent)
        verify(findChild(page, "dropZone").visible)
        compare(SendTools.recordStatus(page, id), "ready")
        SendTools.revoke(page, id)
        tryVerify(() => SendTools.recordStatus(page, id) === "revoked", 10000)
    }

    function test_qrCodeDecodesToTheWholeLink() {
        const page = makePage()
        const shown = sendToReady(page, "qr.txt")
        const button = findChild(page, "qrButton")
        compare(button.text, "Show QR")
        mouseClick(button)
        compare(button.text, "Hide QR")
        const area = findChild(page, "qrArea")
        tryCompare(area, "height", 176 + 24 + 12)
        const code = findChild(page, "qrCode")
        waitForRendering(code)
        compare(SendTools.decodeQr(code), shown)

        mouseClick(button)
        compare(button.text, "Show QR")
        tryCompare(area, "height", 0)
        finish(page)
    }
}
