import QtQuick
import QtTest
import KAVROFerrow.Ui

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
    }

    function test_opensOnSendPage() {
        const shell = createTemporaryObject(shellComponent, testCase)
        verify(shell)
        const title = findChild(shell, "pageTitle")
        verify(title, "page title")
        compare(title.text, "Send a file")
    }
}
