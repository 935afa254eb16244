// One registration: its endpoint (to copy), its pushes newest first, and clearing its history
// (after a remorse).
import QtQuick 2.6
import Sailfish.Silica 1.0
import "format.js" as Format

Page {
    id: page
    objectName: "appPage"
    property Item manager
    property string token

    readonly property var registration: {
        var rows = manager ? manager.registrations : []
        for (var i = 0; i < rows.length; ++i) if (rows[i].token === token) return rows[i]
        return null
    }
    property bool loaded
    property string failure
    property string failureName
    property bool loading
    property bool copied
    // The app's name as on the apps page; in the header only when it cannot be taken for markup
    // (the header's text format is Silica's own), else its D-Bus name.
    readonly property string appName: registration
                                      ? (registration.displayName || registration.description
                                         || registration.service) : ""
    readonly property string headerName: appName && Format.showsAsIs(appName) ? appName
                                         : registration ? registration.service : ""

    ListModel { id: messages }

    function load() {
        loading = true
        manager.listMessages(token, function (rows) {
            page.loading = false
            page.failure = ""
            page.failureName = ""
            page.loaded = true
            Format.sync(messages, rows, "id")
        }, function (name, message) {
            page.loading = false
            page.failureName = name
            page.failure = message || name
        })
    }
    Connections {
        target: page.manager
        onAppMessagesChanged: if (token === page.token) page.load()
        onRunningChanged: if (page.manager.running) page.load()
    }
    Component.onCompleted: load()

    RemorsePopup { id: clearRemorse; objectName: "clearRemorse" }
    // "Copied" says so for a moment, then the button offers to copy again.
    Timer { id: copiedShown; interval: 3000; onTriggered: page.copied = false }

    SilicaListView {
        id: list
        objectName: "messagesList"
        anchors.fill: parent
        model: messages
        VerticalScrollDecorator {}

        PullDownMenu {
            MenuItem {
                objectName: "clearMenu"
                enabled: messages.count > 0
                //% "Clear history"
                text: qsTrId("settings-quelmar-me-clear_history")
                onClicked: {
                    var token = page.token
                    var manager = page.manager
                    //% "Clearing history"
                    clearRemorse.execute(qsTrId("settings-quelmar-la-clearing_history"),
                                         function () { manager.clearMessages(token) })
                }
            }
        }

        header: Column {
            width: list.width
            spacing: Theme.paddingSmall
            PageHeader {
                title: page.headerName.length > 0
                       ? page.headerName
                       //% "App"
                       : qsTrId("settings-quelmar-he-app")
                description: page.registration && page.headerName !== page.registration.service
                             ? page.registration.service : ""
            }
            Label {
                objectName: "removalPending"
                x: Theme.horizontalPageMargin
                width: parent.width - 2 * Theme.horizontalPageMargin
                visible: !!page.registration && !!page.registration.removalPending
                wrapMode: Text.Wrap
                color: Theme.highlightColor
                //% "Being removed: the push server is told once it can be reached"
                text: qsTrId("settings-quelmar-la-being_removed")
            }
            Label {
                objectName: "gone"
                x: Theme.horizontalPageMargin
                width: parent.width - 2 * Theme.horizontalPageMargin
                visible: page.manager.registrationsLoaded && !page.registration
                wrapMode: Text.Wrap
                color: Theme.highlightColor
                //% "This app is no longer registered."
                text: qsTrId("settings-quelmar-la-app_gone")
            }
            ServiceProblem {
                objectName: "appProblem"
                errorName: page.failureName
                message: page.failure
                stopped: page.manager.stopped
                busy: page.loading
                onRetry: { page.manager.refresh(); page.load() }
            }
            SectionHeader {
                //% "Endpoint"
                text: qsTrId("settings-quelmar-se-endpoint")
            }
            Label {
                objectName: "endpoint"
                x: Theme.horizontalPageMargin
                width: parent.width - 2 * Theme.horizontalPageMargin
                wrapMode: Text.WrapAnywhere
                textFormat: Text.PlainText
                font.pixelSize: Theme.fontSizeExtraSmall
                color: Theme.highlightColor
                text: page.registration && page.registration.endpoint
                      ? page.registration.endpoint
                      //% "None yet: the push server has not given one."
                      : qsTrId("settings-quelmar-la-no_endpoint")
            }
            Button {
                objectName: "copyEndpoint"
                anchors.horizontalCenter: parent.horizontalCenter
                enabled: !!(page.registration && page.registration.endpoint)
                text: page.copied
                      //% "Copied"
                      ? qsTrId("settings-quelmar-bt-copied")
                      //% "Copy to clipboard"
                      : qsTrId("settings-quelmar-bt-copy")
                onClicked: {
                    Clipboard.text = page.registration.endpoint
                    page.copied = true
                    copiedShown.restart()
                }
            }
            SectionHeader {
                //% "Pushes, newest first"
                text: qsTrId("settings-quelmar-se-pushes")
            }
        }

        ViewPlaceholder {
            objectName: "noPushes"
            enabled: page.loaded && messages.count === 0 && page.failure.length === 0
            //% "No pushes kept"
            text: qsTrId("settings-quelmar-la-no_pushes")
        }

        delegate: ListItem {
            id: row
            objectName: "push_" + model.id
            contentHeight: Theme.itemSizeSmall
            onClicked: pageStack.push(Qt.resolvedUrl("PayloadPage.qml"), {
                                          manager: page.manager, token: page.token,
                                          messageId: model.id, size: model.size,
                                          received: model.received })
            Label {
                id: when
                x: Theme.horizontalPageMargin
                y: Theme.paddingSmall
                color: row.highlighted ? Theme.highlightColor : Theme.primaryColor
                font.pixelSize: Theme.fontSizeSmall
                text: Format.dateTime(model.received, Qt.locale())
            }
            Label {
                anchors.right: parent.right
                anchors.rightMargin: Theme.horizontalPageMargin
                y: Theme.paddingSmall
                color: Theme.secondaryColor
                font.pixelSize: Theme.fontSizeSmall
                //% "%1 bytes"
                text: qsTrId("settings-quelmar-la-bytes").arg(Format.number(model.size, Qt.locale()))
            }
            Label {
                objectName: "taken"
                x: Theme.horizontalPageMargin
                anchors.top: when.bottom
                color: model.delivered ? Theme.secondaryHighlightColor : Theme.errorColor
                font.pixelSize: Theme.fontSizeExtraSmall
                text: model.delivered
                      //% "Taken by the app"
                      ? qsTrId("settings-quelmar-la-taken")
                      //% "Not taken yet"
                      : qsTrId("settings-quelmar-la-not_taken")
            }
        }
    }
}
