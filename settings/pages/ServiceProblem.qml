// Why the page cannot show what the daemon holds, and a way to try again: the daemon stopped,
// cannot be started, or did not answer in time. Shown in place of a list, never as an empty one.
import QtQuick 2.6
import Sailfish.Silica 1.0

Column {
    id: problem
    // The D-Bus error of the failed call (name and message); empty when none.
    property string errorName
    property string message
    // The daemon's name left the bus.
    property bool stopped
    property bool busy
    signal retry()

    readonly property bool active: stopped || message.length > 0
    width: parent ? parent.width : 0
    visible: active
    spacing: Theme.paddingMedium
    bottomPadding: Theme.paddingLarge

    Label {
        objectName: "problemTitle"
        x: Theme.horizontalPageMargin
        width: parent.width - 2 * Theme.horizontalPageMargin
        wrapMode: Text.Wrap
        color: Theme.highlightColor
        font.pixelSize: Theme.fontSizeLarge
        text: {
            if (problem.errorName === "org.freedesktop.DBus.Error.ServiceUnknown")
                //% "The push service cannot be started"
                return qsTrId("settings-quelmar-la-service_unknown")
            if (problem.errorName === "org.freedesktop.DBus.Error.NoReply"
                    || problem.errorName === "org.freedesktop.DBus.Error.TimedOut"
                    || problem.errorName === "org.freedesktop.DBus.Error.Timeout")
                //% "The push service did not answer in time"
                return qsTrId("settings-quelmar-la-service_no_answer")
            if (problem.message.length === 0 && problem.stopped)
                //% "The push service is not running"
                return qsTrId("settings-quelmar-la-service_stopped")
            //% "The push service could not be asked"
            return qsTrId("settings-quelmar-la-service_failed")
        }
    }
    Label {
        objectName: "problemDetail"
        x: Theme.horizontalPageMargin
        width: parent.width - 2 * Theme.horizontalPageMargin
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        visible: text.length > 0
        color: Theme.secondaryHighlightColor
        font.pixelSize: Theme.fontSizeSmall
        text: problem.message
    }
    Button {
        objectName: "retryButton"
        anchors.horizontalCenter: parent.horizontalCenter
        enabled: !problem.busy
        text: problem.message.length === 0 && problem.stopped
              //% "Start"
              ? qsTrId("settings-quelmar-bt-start")
              //% "Try again"
              : qsTrId("settings-quelmar-bt-try_again")
        onClicked: problem.retry()
    }
}
