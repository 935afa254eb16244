// One push's content, or why it cannot be shown.
import QtQuick 2.6
import Sailfish.Silica 1.0
import "format.js" as Format

Page {
    id: page
    objectName: "payloadPage"
    property Item manager
    property string token
    property string messageId
    property int size
    property real received
    property var payload: null
    property string failure
    property string failureName
    property bool loading

    function load() {
        loading = true
        manager.messagePayload(token, messageId, function (p) {
            page.loading = false
            page.failure = ""
            page.failureName = ""
            page.payload = p
        }, function (name, message) {
            page.loading = false
            page.failureName = name
            page.failure = message || name
        })
    }
    Component.onCompleted: load()

    SilicaFlickable {
        anchors.fill: parent
        contentHeight: column.height + Theme.paddingLarge
        VerticalScrollDecorator {}
        Column {
            id: column
            width: page.width
            spacing: Theme.paddingMedium
            PageHeader {
                //% "Push"
                title: qsTrId("settings-quelmar-he-push")
                description: page.received > 0 ? Format.dateTime(page.received, Qt.locale()) : ""
            }
            ServiceProblem {
                objectName: "payloadProblem"
                errorName: page.failureName
                message: page.failure
                busy: page.loading
                onRetry: page.load()
            }
            BusyIndicator {
                objectName: "payloadBusy"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: running
                running: page.loading
                size: BusyIndicatorSize.Large
            }
            Label {
                objectName: "payloadExplanation"
                x: Theme.horizontalPageMargin
                width: parent.width - 2 * Theme.horizontalPageMargin
                visible: text.length > 0
                wrapMode: Text.Wrap
                color: Theme.highlightColor
                text: {
                    if (!page.payload) return ""
                    switch (page.payload.kind) {
                    case "encrypted":
                        //% "This push is encrypted: only its app can read it."
                        return qsTrId("settings-quelmar-la-payload_encrypted")
                    case "empty":
                        //% "This push had no content."
                        return qsTrId("settings-quelmar-la-payload_empty")
                    case "missing":
                        //% "The content of this push was not kept. Turn on keeping the contents of pushes to see those of the next ones."
                        return qsTrId("settings-quelmar-la-payload_missing")
                    }
                    return ""
                }
            }
            Label {
                objectName: "payloadText"
                x: Theme.horizontalPageMargin
                width: parent.width - 2 * Theme.horizontalPageMargin
                visible: !!page.payload && page.payload.kind === "text"
                wrapMode: Text.WrapAnywhere
                // A payload is the sender's text, never markup: shown as it is, and an image it
                // names is never fetched.
                textFormat: Text.PlainText
                font.pixelSize: Theme.fontSizeSmall
                text: page.payload && page.payload.kind === "text" ? page.payload.text : ""
            }
        }
    }
}
