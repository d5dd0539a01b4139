import QtQuick
import QtTest
import KAVROFerrow.Ui

// The shared views drawn for real (offscreen): what they show and when they repaint.
TestCase {
    id: testCase
    name: "Widgets"
    width: 600
    height: 400
    visible: true
    when: windowShown

    function init() {
        failOnWarning(/.*/)
    }

    Component {
        id: progressComponent
        GradientProgress { width: 200 }
    }
    Component {
        id: borderComponent
        DashedBorder {
            width: 300
            height: 160
            Rectangle { id: child; objectName: "child"; width: 20; height: 20; color: "red" }
        }
    }
    Component {
        id: noticeComponent
        Item {
            anchors.fill: parent
            property alias notice: notice
            property alias asker: asker
            CopyNotice { id: notice }
            Item { id: asker; width: 10; height: 10 }
        }
    }
    Component {
        id: pillComponent
        StatusPill { status: "ready" }
    }

    function test_progressClampsAndIgnoresTheValueWhileIndeterminate() {
        const bar = createTemporaryObject(progressComponent, testCase)
        bar.value = -0.5
        compare(bar.filledWidth, 0)
        bar.value = 0.25
        compare(bar.filledWidth, 50)
        bar.value = 1.7
        compare(bar.filledWidth, 200)
        bar.indeterminate = true
        compare(bar.filledWidth, 0)
        // The band sweeps: its left edge moves while the value stays ignored.
        const first = bar.bandLeft
        tryVerify(() => bar.bandLeft !== first, 1000)
        verify(bar.bandLeft >= 0 && bar.bandLeft <= 0.91 * 200 + 0.001)
    }

    function test_dashedBorderRepaintsOnlyWhenItsInputsChange() {
        const border = createTemporaryObject(borderComponent, testCase)
        waitForRendering(border)
        const painter = border.children[0]
        const paints = painter.paints
        verify(paints > 0)
        // The child changing does not repaint the frame...
        findChild(border, "child").color = "blue"
        waitForRendering(border)
        compare(painter.paints, paints)
        // ...the active flag does.
        border.active = true
        waitForRendering(border)
        tryVerify(() => painter.paints > paints)
    }

    function test_copyShowsOneNoticeAndAGoneAskerOnlyCopies() {
        const holder = createTemporaryObject(noticeComponent, testCase)
        verify(!holder.notice.visible)
        Widgets.copyToClipboard(holder.asker, "https://example.test/t/1#k=abc")
        compare(testApp.clipboardText(), "https://example.test/t/1#k=abc")
        verify(holder.notice.visible)
        compare(findChild(holder.notice, "noticeText").text, "Link copied")
        // A second copy replaces the first: still one notice, shown for the full time again.
        wait(1000)
        Widgets.copyToClipboard(holder.asker, "second")
        wait(1000)
        verify(holder.notice.visible, "the second copy restarted the notice's time")
        tryVerify(() => !holder.notice.visible, 1500)

        // The asking view has gone away: the text is copied, no notice shows.
        Widgets.copyToClipboard(null, "third")
        compare(testApp.clipboardText(), "third")
        verify(!holder.notice.visible)
        holder.asker.visible = false
        Widgets.copyToClipboard(holder.asker, "fourth")
        compare(testApp.clipboardText(), "fourth")
        verify(!holder.notice.visible)
    }

    function test_statusPillReadsItsLabel() {
        const pill = createTemporaryObject(pillComponent, testCase)
        compare(findChild(pill, "statusLabel").text, "Live")
        compare(pill.tone, Brand.success)
        pill.status = "expired"
        compare(findChild(pill, "statusLabel").text, "Expired")
        compare(pill.tone, Brand.mutedText)
    }
}
