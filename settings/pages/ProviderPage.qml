// The push server: the default one, or an ntfy server with its address and login. "Check and
// switch" lets the daemon connect to a new ntfy server first; it keeps the old one when that
// fails, and the page shows why.
import QtQuick 2.6
import Sailfish.Silica 1.0

Page {
    id: page
    objectName: "providerPage"
    property Item manager

    readonly property var current: manager.provider
    readonly property bool ntfyChosen: kind.currentIndex === 1
    property bool switching
    property string refusal        // the daemon's answer when it did not switch
    property string refusalKind    // and what kind of failure it was (ErrorKind's kinds)
    property string failure        // the call failed (D-Bus error)
    property bool switched
    property bool switchedServer   // the switch changed the server: every app was unregistered

    // The fields show what the daemon holds until the user changes one of them.
    property bool filling
    property bool touched
    function showCurrent() {
        filling = true
        kind.currentIndex = current.kind === "ntfy" ? 1 : 0
        url.text = current.kind === "ntfy" ? current.url : ""
        username.text = current.kind === "ntfy" ? current.username : ""
        password.text = ""
        filling = false
        touched = false
    }
    function touch() { if (!filling) touched = true }
    Component.onCompleted: showCurrent()
    Connections {
        target: page.manager
        onProviderChanged: if (!page.switching && !page.touched) page.showCurrent()
    }
    readonly property bool edited: ntfyChosen !== (current.kind === "ntfy")
                                   || (ntfyChosen && (url.text !== current.url
                                                      || username.text !== current.username
                                                      || password.text.length > 0))
    // A change of kind or server unregisters every app.
    readonly property bool costly: ntfyChosen ? (current.kind !== "ntfy" || url.text.replace(/\/+$/, "") !== current.url.replace(/\/+$/, ""))
                                              : current.kind === "ntfy"
    // The stored password stays unless a new one is typed.
    readonly property bool keepsPassword: ntfyChosen && current.kind === "ntfy"
                                          && !!current.hasPassword && password.text.length === 0

    // The default server is Mozilla's public one unless the daemon was started with another.
    readonly property string defaultServerHint: {
        var server = current.kind === "autopush" ? (current.autopushUrl || "") : ""
        if (server.length === 0 || /^wss:\/\/push\.services\.mozilla\.com\/?$/.test(server))
            //% "Pushes come through the public Mozilla push service. Nothing to set up."
            return qsTrId("settings-quelmar-la-default_hint")
        //% "Pushes come through the push server at %1. Nothing to set up."
        return qsTrId("settings-quelmar-la-default_hint_server").arg(server)
    }

    function apply() {
        switching = true
        refusal = ""
        refusalKind = ""
        failure = ""
        switched = false
        var secret = password.text
        var serverChanges = costly
        manager.setProvider(ntfyChosen ? "ntfy" : "autopush", ntfyChosen ? url.text.trim() : "",
                            ntfyChosen ? username.text.trim() : "", ntfyChosen ? secret : "",
                            keepsPassword, function (kind, message) {
            page.switching = false
            if (message.length > 0) {
                page.refusalKind = kind
                page.refusal = message
            } else {
                page.switched = true
                page.switchedServer = serverChanges
                password.text = ""
                page.touched = false
                page.manager.refreshSettings()
            }
        }, function (name, message) {
            page.switching = false
            page.failure = message || name
        })
        secret = ""
    }

    SilicaFlickable {
        anchors.fill: parent
        contentHeight: column.height + Theme.paddingLarge
        VerticalScrollDecorator {}

        Column {
            id: column
            width: page.width
            spacing: Theme.paddingSmall

            PageHeader {
                //% "Push server"
                title: qsTrId("settings-quelmar-he-push_server")
            }
            ServiceProblem {
                objectName: "providerProblem"
                errorName: page.manager.failureName
                message: page.manager.failure
                stopped: page.manager.stopped
                busy: page.manager.busy
                onRetry: page.manager.refresh()
            }
            ComboBox {
                id: kind
                objectName: "kind"
                onCurrentIndexChanged: page.touch()
                enabled: !page.switching
                //% "Server"
                label: qsTrId("settings-quelmar-la-server")
                menu: ContextMenu {
                    //% "Default push server"
                    MenuItem { text: qsTrId("settings-quelmar-la-provider_default") }
                    //% "My ntfy server"
                    MenuItem { text: qsTrId("settings-quelmar-me-ntfy") }
                }
            }
            Label {
                objectName: "serverHint"
                x: Theme.horizontalPageMargin
                width: parent.width - 2 * Theme.horizontalPageMargin
                wrapMode: Text.Wrap
                color: Theme.secondaryHighlightColor
                font.pixelSize: Theme.fontSizeExtraSmall
                textFormat: Text.PlainText
                text: page.ntfyChosen
                      //% "Pushes come through an ntfy server of your choice, with a login if it needs one."
                      ? qsTrId("settings-quelmar-la-ntfy_hint")
                      : page.defaultServerHint
            }
            TextField {
                id: url
                objectName: "url"
                onTextChanged: page.touch()
                visible: page.ntfyChosen
                enabled: !page.switching
                //% "Server address"
                label: qsTrId("settings-quelmar-la-url")
                placeholderText: "https://ntfy.example.org"
                inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
            }
            TextField {
                id: username
                objectName: "username"
                onTextChanged: page.touch()
                visible: page.ntfyChosen
                enabled: !page.switching
                //% "User name (empty for an access token)"
                label: qsTrId("settings-quelmar-la-username")
                inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
            }
            PasswordField {
                id: password
                objectName: "password"
                onTextChanged: page.touch()
                visible: page.ntfyChosen
                enabled: !page.switching
                label: username.text.length > 0
                       //% "Password"
                       ? qsTrId("settings-quelmar-la-password")
                       //% "Access token"
                       : qsTrId("settings-quelmar-la-token")
                // Empty, the field says what it is for (its label), or that one is stored.
                placeholderText: page.ntfyChosen && page.current.kind === "ntfy" && page.current.hasPassword
                                 && !page.costly
                                 //% "Stored; type to replace"
                                 ? qsTrId("settings-quelmar-la-password_stored")
                                 : label
            }
            Label {
                objectName: "switchWarning"
                x: Theme.horizontalPageMargin
                width: parent.width - 2 * Theme.horizontalPageMargin
                visible: page.edited && page.costly
                wrapMode: Text.Wrap
                color: Theme.highlightColor
                font.pixelSize: Theme.fontSizeSmall
                //% "Switching the server unregisters every app and tells each one so. An app gets pushes again only once it has registered again, with a new address."
                text: qsTrId("settings-quelmar-la-switch_warning")
            }
            Item { width: 1; height: Theme.paddingMedium }
            Button {
                objectName: "switchButton"
                anchors.horizontalCenter: parent.horizontalCenter
                // Only once something was changed, and against what the daemon holds now.
                visible: page.edited || page.switching
                enabled: page.edited && !page.switching && !!page.current.kind
                         && (!page.ntfyChosen || url.text.trim().length > 0)
                //% "Check and switch"
                text: qsTrId("settings-quelmar-bt-check_and_switch")
                onClicked: page.apply()
            }
            BusyIndicator {
                objectName: "switchBusy"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: running
                running: page.switching
                size: BusyIndicatorSize.Medium
            }
            Label {
                objectName: "switchResult"
                x: Theme.horizontalPageMargin
                width: parent.width - 2 * Theme.horizontalPageMargin
                visible: text.length > 0
                wrapMode: Text.Wrap
                color: page.switched ? Theme.highlightColor : Theme.errorColor
                text: page.switching
                      //% "Checking the server…"
                      ? qsTrId("settings-quelmar-la-checking")
                      : page.refusal.length > 0 && (page.refusalKind === "other" || page.refusalKind === "")
                      //% "Not switched."
                      ? qsTrId("settings-quelmar-la-not_switched_plain")
                      : page.refusal.length > 0
                      //% "Not switched. %1"
                      ? qsTrId("settings-quelmar-la-not_switched").arg(page.manager.errorText(page.refusalKind))
                      : page.failure.length > 0
                      //% "The push service could not be asked. Try again."
                      ? qsTrId("settings-quelmar-la-switch_failed")
                      : !page.switched ? ""
                      //% "Switched. Every app was told it is unregistered and has to register again."
                      : page.switchedServer ? qsTrId("settings-quelmar-la-switched_apps_told")
                      //% "Switched."
                      : qsTrId("settings-quelmar-la-switched")
            }
            // The daemon's own words, from the server or the bus, as they are.
            Label {
                objectName: "switchDetail"
                x: Theme.horizontalPageMargin
                width: parent.width - 2 * Theme.horizontalPageMargin
                visible: !page.switching && text.length > 0
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: Theme.secondaryHighlightColor
                font.pixelSize: Theme.fontSizeExtraSmall
                text: page.refusal.length > 0 ? page.refusal : page.failure
            }
        }
    }
}
