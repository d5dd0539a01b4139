import QtQuick
import QtTest
import KAVROFerrow.Ui
import KAVROFerrow.SendTest
import KAVROFerrow.TransfersTest

// The Transfers page over the real state layer and the reference service: the empty page,
// each row action doing what its tooltip says, and "Clear finished" keeping what can still
// be used. One application serves the whole file; the cases run in their written order and
// each leaves at most revoked records behind (the free plan allows three live links).
TestCase {
    id: testCase
    name: "TransfersPage"
    width: 900
    height: 682
    visible: true
    when: windowShown

    Component {
        id: pageComponent
        TransfersPage {
            width: testCase.width
            height: testCase.height
        }
    }
    CopyNotice {
        id: notice
        y: 16
    }

    function init() {
        failOnWarning(/.*/)
    }

    function rowOf(page, id) {
        let row = null
        tryVerify(() => (row = findChild(page, "transferRow_" + id)) !== null, 10000, "row of " + id)
        return row
    }
    function button(row, name) {
        return findChild(row, name)
    }
    // The actions a row shows, by name.
    function offered(row) {
        return ["copyLink", "pause", "resume", "revoke", "remove"].filter(n => button(row, n).visible)
    }
    // Sends a file of size bytes; yields its record's id once the server has named it.
    function send(page, name, size) {
        TransfersTools.send(page, testApp.writeFile(name, size))
        let id = ""
        tryVerify(() => (id = TransfersTools.idOf(page, name)).length > 0
                        && id.indexOf("pending-") !== 0, 20000, "a record for " + name)
        return id
    }
    // On failure says what the record became, and why when it failed.
    function waitStatus(page, id, status, ms) {
        const until = Date.now() + (ms || 20000)
        while (SendTools.recordStatus(page, id) !== status && Date.now() < until)
            wait(50)
        const row = findChild(page, "transferRow_" + id)
        compare(SendTools.recordStatus(page, id), status,
                id + ": " + (row ? findChild(row, "rowSubLine").text : "no row"))
    }
    // Sends a file large enough (32 parts) to be paused while its parts upload; yields its
    // id, paused.
    function sendPaused(page, name) {
        const id = send(page, name, 256 * 1024 * 1024)
        const row = rowOf(page, id)
        tryVerify(() => button(row, "pause").visible, 20000, "Pause offered while uploading")
        compare(button(row, "pause").tooltip, "Pause")
        mouseClick(button(row, "pause"))
        waitStatus(page, id, "paused")
        return id
    }

    function test_1_emptyPageSaysNothingSentYet() {
        const page = createTemporaryObject(pageComponent, testCase)
        compare(findChild(page, "pageTitle").text, "Transfers")
        compare(findChild(page, "pageSubtitle").text, "Nothing sent yet.")
        verify(findChild(page, "emptyTransfers").visible)
        verify(!findChild(page, "clearFinishedButton").visible)
    }

    function test_2_rowActionsDoWhatTheirTooltipsSay() {
        const page = createTemporaryObject(pageComponent, testCase)
        const id = sendPaused(page, "big.bin")
        let row = rowOf(page, id)
        compare(offered(row), ["resume", "revoke"])
        compare(findChild(row, "rowSubLine").text.split("  \u00b7  ")[2].indexOf("/32 parts uploaded") > 0, true)

        // Resume carries it on to its link; the row stays the same view throughout.
        compare(button(row, "resume").tooltip, "Resume")
        mouseClick(button(row, "resume"))
        // The rest of 256 MiB; a loaded machine (the CI's parallel tests) needs its time.
        waitStatus(page, id, "ready", 180000)
        compare(rowOf(page, id), row)
        tryVerify(() => offered(row).join() === "copyLink,revoke")

        // Copy link puts the whole link, key and all, on the clipboard.
        SendTools.setClipboardText("")
        compare(button(row, "copyLink").tooltip, "Copy link")
        mouseClick(button(row, "copyLink"))
        tryVerify(() => SendTools.clipboardText().indexOf("#k=") > 0, 5000)
        verify(SendTools.clipboardText().indexOf("/" + id) > 0, SendTools.clipboardText())
        verify(notice.visible)

        // Revoke asks nothing; the row stays, dimmed, and offers only its removal.
        compare(button(row, "revoke").tooltip, "Revoke — delete from server")
        mouseClick(button(row, "revoke"))
        waitStatus(page, id, "revoked")
        tryVerify(() => offered(row).join() === "remove")
        compare(row.opacity, 0.6)
        compare(button(row, "remove").tooltip, "Remove from list")
        mouseClick(button(row, "remove"))
        tryVerify(() => SendTools.recordStatus(page, id) === "")
        tryVerify(() => findChild(page, "transferRow_" + id) === null)
    }

    function test_3_clearFinishedKeepsResumableAndLiveRows() {
        const page = createTemporaryObject(pageComponent, testCase)
        const live = send(page, "live.txt", 10 * 1024)
        waitStatus(page, live, "ready")
        const gone = send(page, "gone.txt", 10 * 1024)
        waitStatus(page, gone, "ready")
        mouseClick(button(rowOf(page, gone), "revoke"))
        waitStatus(page, gone, "revoked")
        const paused = sendPaused(page, "held.bin")
        const clear = findChild(page, "clearFinishedButton")
        tryVerify(() => clear.visible)
        compare(findChild(page, "pageSubtitle").text, "1 live · 0 in progress · 3 total")

        mouseClick(clear)
        tryVerify(() => SendTools.recordStatus(page, gone) === "")
        compare(SendTools.recordStatus(page, live), "ready")
        compare(SendTools.recordStatus(page, paused), "paused")
        tryVerify(() => !clear.visible)
        compare(findChild(page, "pageSubtitle").text, "1 live · 0 in progress · 2 total")

        // Leave nothing live behind.
        mouseClick(button(rowOf(page, live), "revoke"))
        mouseClick(button(rowOf(page, paused), "revoke"))
        waitStatus(page, live, "revoked")
        waitStatus(page, paused, "revoked")
    }

    // A right-to-left name starts at its icon, as every name does, not at the row's far end.
    function test_4_rightToLeftNameStaysByItsIcon() {
        const page = createTemporaryObject(pageComponent, testCase)
        const id = send(page, "\u05d3\u05d5\u05d7 \u05e9\u05e0\u05ea\u05d9.pdf", 1024)
        waitStatus(page, id, "ready")
        const name = findChild(rowOf(page, id), "rowName")
        compare(name.effectiveHorizontalAlignment, Text.AlignLeft)
        verify(name.contentWidth < name.width / 2, "a short name: " + name.contentWidth + " of " + name.width)
        mouseClick(button(rowOf(page, id), "revoke"))
        waitStatus(page, id, "revoked")
    }
}
