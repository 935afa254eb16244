// Push notifications: the connection, the push server in use, payload recording, the pushes of
// the last 24 hours, the apps and a test push.
import QtQuick 2.6
import Sailfish.Silica 1.0
import "format.js" as Format

Page {
    id: page
    objectName: "statusPage"

    // The daemon's answers and calls, for this page and the ones it opens.
    readonly property Item manager: daemon

    Manager {
        id: daemon
        objectName: "manager"
    }

    // The daemon's status code in the words of the page.
    readonly property string connectionText: {
        if (!daemon.loaded) return ""
        switch (daemon.connection) {
        case 1:
            //% "No apps"
            return qsTrId("settings-quelmar-la-state_idle")
        case 2:
            //% "Online"
            return qsTrId("settings-quelmar-la-state_online")
        case 3:
            // Offline with an error is a failure being retried; without one it is on its way.
            return daemon.lastError.length > 0
                   //% "Offline"
                   ? qsTrId("settings-quelmar-la-state_offline")
                   //% "Connecting"
                   : qsTrId("settings-quelmar-la-state_connecting")
        }
        return qsTrId("settings-quelmar-la-state_connecting")
    }

    // The last error in plain words, by its kind; the daemon's own text is shown below it.
    readonly property string errorText: daemon.lastError.length > 0
                                        ? daemon.errorText(daemon.lastErrorKind) : ""

    readonly property string providerText: {
        var p = daemon.provider
        if (p.kind === "autopush")
            //% "Default push server"
            return qsTrId("settings-quelmar-la-provider_default")
        if (p.kind === "ntfy") {
            if (p.username)
                //% "ntfy at %1 as %2"
                return qsTrId("settings-quelmar-la-provider_ntfy_user").arg(p.url).arg(p.username)
            //% "ntfy at %1"
            return qsTrId("settings-quelmar-la-provider_ntfy").arg(p.url)
        }
        return ""
    }

    SilicaFlickable {
        objectName: "statusFlickable"
        anchors.fill: parent
        contentHeight: column.height + Theme.paddingLarge
        VerticalScrollDecorator {}

        PullDownMenu {
            busy: daemon.busy
            MenuItem {
                objectName: "providerMenu"
                //% "Push server"
                text: qsTrId("settings-quelmar-me-push_server")
                onClicked: pageStack.push(Qt.resolvedUrl("ProviderPage.qml"), { manager: daemon })
            }
            MenuItem {
                objectName: "reconnectMenu"
                enabled: daemon.running
                //% "Reconnect"
                text: qsTrId("settings-quelmar-me-reconnect")
                onClicked: daemon.reconnect()
            }
        }

        Column {
            id: column
            width: page.width

            PageHeader {
                //% "Push notifications"
                title: qsTrId("settings-quelmar-he-push_notifications")
            }

            ServiceProblem {
                objectName: "statusProblem"
                errorName: daemon.failureName
                message: daemon.failure
                stopped: daemon.stopped
                busy: daemon.busy
                onRetry: daemon.refresh()
            }

            // What the daemon holds; hidden while it cannot be asked, rather than shown stale.
            Column {
                objectName: "details"
                width: parent.width
                visible: daemon.loaded && !daemon.stopped

                DetailItem {
                    objectName: "connectionState"
                    visible: daemon.loaded
                    //% "Connection"
                    label: qsTrId("settings-quelmar-la-connection")
                    value: page.connectionText
                }
                Label {
                    objectName: "lastError"
                    x: Theme.horizontalPageMargin
                    width: parent.width - 2 * Theme.horizontalPageMargin
                    visible: daemon.loaded && daemon.connection !== 2 && text.length > 0
                    wrapMode: Text.Wrap
                    color: Theme.highlightColor
                    text: page.errorText
                }
                Label {
                    objectName: "lastErrorDetail"
                    x: Theme.horizontalPageMargin
                    width: parent.width - 2 * Theme.horizontalPageMargin
                    visible: daemon.loaded && daemon.connection !== 2 && daemon.lastError.length > 0
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    color: Theme.secondaryHighlightColor
                    font.pixelSize: Theme.fontSizeExtraSmall
                    //% "Since %1 (or earlier): %2"
                    text: qsTrId("settings-quelmar-la-error_since")
                              .arg(Format.time(daemon.errorSeen, Qt.locale())).arg(daemon.lastError)
                }
                // Tapped, the push server's page opens, as from the pull-down menu.
                BackgroundItem {
                    objectName: "providerRow"
                    visible: page.providerText.length > 0
                    height: providerInUse.height
                    onClicked: pageStack.push(Qt.resolvedUrl("ProviderPage.qml"), { manager: daemon })
                    DetailItem {
                        id: providerInUse
                        objectName: "providerInUse"
                        //% "Push server"
                        label: qsTrId("settings-quelmar-la-push_server")
                        value: page.providerText
                    }
                }
                TextSwitch {
                    objectName: "recordPayloads"
                    enabled: daemon.loaded
                    checked: daemon.recordPayloads
                    automaticCheck: false
                    //% "Keep the contents of pushes"
                    text: qsTrId("settings-quelmar-la-record_payloads")
                    //% "Readable contents are shown for each app. Turning this off deletes the kept contents."
                    description: qsTrId("settings-quelmar-la-record_payloads_hint")
                    onClicked: daemon.setRecordPayloads(!checked)
                }

                SectionHeader {
                    //% "Last 24 hours"
                    text: qsTrId("settings-quelmar-se-last_24_hours")
                }
                ActivityChart {
                    objectName: "activityChart"
                    counts: daemon.activity
                }
                Label {
                    objectName: "activityTotal"
                    x: Theme.horizontalPageMargin
                    width: parent.width - 2 * Theme.horizontalPageMargin
                    horizontalAlignment: Text.AlignRight
                    color: Theme.secondaryHighlightColor
                    font.pixelSize: Theme.fontSizeSmall
                    //% "Pushes: %1"
                    text: qsTrId("settings-quelmar-la-pushes_total")
                              .arg(Format.number(Format.sum(daemon.activity), Qt.locale()))
                }
            }

            SectionHeader {
                //% "Apps"
                text: qsTrId("settings-quelmar-se-apps")
            }
            BackgroundItem {
                objectName: "appsEntry"
                onClicked: pageStack.push(Qt.resolvedUrl("AppsPage.qml"), { manager: daemon })
                Label {
                    objectName: "appsEntryText"
                    x: Theme.horizontalPageMargin
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 2 * Theme.horizontalPageMargin
                    text: daemon.registrationsLoaded
                          //% "Apps using push: %1"
                          ? qsTrId("settings-quelmar-la-apps_count")
                                .arg(Format.number(daemon.appsInUse, Qt.locale()))
                          //% "Apps using push"
                          : qsTrId("settings-quelmar-la-apps")
                }
            }

            SectionHeader {
                //% "Test push"
                text: qsTrId("settings-quelmar-se-test_push")
            }
            SelfTest {
                objectName: "selfTest"
                manager: daemon
            }
        }
    }
}
