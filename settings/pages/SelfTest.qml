// The test push: the daemon plays an app, registers it, pushes to it through the push server
// and unregisters it again; each step is shown with the time it took.
import QtQuick 2.6
import Sailfish.Silica 1.0
import "format.js" as Format

Column {
    id: selfTest
    property Item manager
    property bool running
    property var steps: []
    property string failure     // the call itself failed (D-Bus error)
    readonly property bool passed: steps.length > 0 && _allOk()
    width: parent ? parent.width : 0
    spacing: Theme.paddingMedium

    function _allOk() {
        for (var i = 0; i < steps.length; ++i) if (!steps[i].ok) return false
        return steps.length === 5
    }
    function start() {
        running = true
        failure = ""
        steps = []
        manager.selfTest(function (result) {
            selfTest.running = false
            selfTest.steps = result
        }, function (name, message) {
            selfTest.running = false
            selfTest.failure = message || name
        })
    }
    function stepName(step) {
        switch (step) {
        //% "Register a test app"
        case "register": return qsTrId("settings-quelmar-la-step_register")
        //% "Receive its address"
        case "endpoint": return qsTrId("settings-quelmar-la-step_endpoint")
        //% "Send a push to it"
        case "push": return qsTrId("settings-quelmar-la-step_push")
        //% "The push arrives"
        case "delivery": return qsTrId("settings-quelmar-la-step_delivery")
        //% "Unregister the test app"
        case "unregister": return qsTrId("settings-quelmar-la-step_unregister")
        }
        return step
    }

    Label {
        x: Theme.horizontalPageMargin
        width: parent.width - 2 * Theme.horizontalPageMargin
        wrapMode: Text.Wrap
        color: Theme.secondaryHighlightColor
        font.pixelSize: Theme.fontSizeSmall
        //% "Checks the whole way of a push: from a server, through the push server, to an app on this phone."
        text: qsTrId("settings-quelmar-la-selftest_hint")
    }
    Button {
        objectName: "selfTestButton"
        anchors.horizontalCenter: parent.horizontalCenter
        enabled: !selfTest.running && selfTest.manager && !selfTest.manager.stopped
        //% "Send a test push"
        text: qsTrId("settings-quelmar-bt-send_test_push")
        onClicked: selfTest.start()
    }
    BusyIndicator {
        objectName: "selfTestBusy"
        anchors.horizontalCenter: parent.horizontalCenter
        visible: running
        running: selfTest.running
        size: BusyIndicatorSize.Medium
    }
    Repeater {
        objectName: "selfTestSteps"
        model: selfTest.steps
        Item {
            objectName: "selfTestStep_" + modelData.step
            property bool ok: modelData.ok
            width: selfTest.width
            height: Math.max(stepLabel.height, timeLabel.height) + (detailLabel.visible ? detailLabel.height : 0) + Theme.paddingSmall
            Label {
                id: stepLabel
                x: Theme.horizontalPageMargin
                width: parent.width - 2 * Theme.horizontalPageMargin - timeLabel.width - Theme.paddingMedium
                wrapMode: Text.Wrap
                color: modelData.ok ? Theme.primaryColor : Theme.errorColor
                font.pixelSize: Theme.fontSizeSmall
                text: selfTest.stepName(modelData.step)
            }
            Label {
                id: timeLabel
                anchors.right: parent.right
                anchors.rightMargin: Theme.horizontalPageMargin
                color: modelData.ok ? Theme.secondaryColor : Theme.errorColor
                font.pixelSize: Theme.fontSizeSmall
                text: modelData.ok
                      //% "%1 ms"
                      ? qsTrId("settings-quelmar-la-milliseconds").arg(Format.milliseconds(modelData.seconds, Qt.locale()))
                      //% "failed after %1 ms"
                      : qsTrId("settings-quelmar-la-failed_after_ms").arg(Format.milliseconds(modelData.seconds, Qt.locale()))
            }
            Label {
                id: detailLabel
                objectName: "selfTestDetail"
                anchors.top: stepLabel.bottom
                x: Theme.horizontalPageMargin + Theme.paddingLarge
                width: parent.width - x - Theme.horizontalPageMargin
                visible: !modelData.ok && modelData.detail.length > 0
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: Theme.secondaryHighlightColor
                font.pixelSize: Theme.fontSizeExtraSmall
                text: modelData.detail
            }
        }
    }
    Label {
        objectName: "selfTestResult"
        x: Theme.horizontalPageMargin
        width: parent.width - 2 * Theme.horizontalPageMargin
        visible: text.length > 0
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        color: selfTest.passed ? Theme.highlightColor : Theme.errorColor
        text: selfTest.failure.length > 0 ? selfTest.failure
              : selfTest.steps.length === 0 ? ""
              //% "The test push arrived."
              : selfTest.passed ? qsTrId("settings-quelmar-la-selftest_passed")
              //% "The test push did not get through."
              : qsTrId("settings-quelmar-la-selftest_failed")
    }
}
