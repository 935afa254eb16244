// Every registration: its app (by the name and icon of its desktop entry, else by what it told
// and its D-Bus name), whether the phone can start it for a push, its pushes. A long press offers
// Remove; the row goes once the daemon says the registration has. A removal that waits for the
// push server to be told shows as such.
import QtQuick 2.6
import Sailfish.Silica 1.0
import "format.js" as Format

Page {
    id: page
    objectName: "appsPage"
    property Item manager
    // Now, for the ages shown; moved on while the page is shown.
    property real now: Date.now()

    ListModel { id: apps }
    function update() { Format.sync(apps, manager.registrations, "token") }
    Connections {
        target: page.manager
        onRegistrationsChanged: page.update()
    }
    Component.onCompleted: update()
    Timer {
        interval: 60000
        repeat: true
        running: page.status === PageStatus.Active
        onTriggered: page.now = Date.now()
    }

    function ageText(lastReceived) {
        if (!lastReceived) return ""
        var a = Format.age(lastReceived, now)
        var n = Format.number(a.n, Qt.locale())
        //% "newest just now"
        if (a.unit === "now") return qsTrId("settings-quelmar-la-newest_now")
        //% "newest %1 min ago"
        if (a.unit === "min") return qsTrId("settings-quelmar-la-newest_min").arg(n)
        //% "newest %1 h ago"
        if (a.unit === "h") return qsTrId("settings-quelmar-la-newest_h").arg(n)
        //% "newest %1 d ago"
        return qsTrId("settings-quelmar-la-newest_d").arg(n)
    }

    // The app's name as the user knows it: its desktop entry's, else the description it
    // registered with, else its D-Bus name.
    function title(row) { return row.displayName || row.description || row.service }
    // What else names it: the description when the entry gave the name, and the D-Bus name.
    function subtitle(row) {
        var parts = []
        if (row.displayName && row.description && row.description !== row.displayName)
            parts.push(row.description)
        if (title(row) !== row.service) parts.push(row.service)
        return parts.join(" · ")
    }
    // An icon file, or an icon of the theme by its name.
    function iconSource(icon) {
        if (!icon) return ""
        return icon.charAt(0) === "/" ? "file://" + icon : "image://theme/" + icon
    }

    SilicaListView {
        id: list
        objectName: "appsList"
        anchors.fill: parent
        model: apps
        VerticalScrollDecorator {}

        header: Column {
            width: list.width
            PageHeader {
                //% "Apps"
                title: qsTrId("settings-quelmar-he-apps")
            }
            ServiceProblem {
                objectName: "appsProblem"
                errorName: page.manager.failureName
                message: page.manager.failure
                stopped: page.manager.stopped
                busy: page.manager.busy
                onRetry: page.manager.refresh()
            }
        }

        ViewPlaceholder {
            objectName: "noApps"
            enabled: page.manager.registrationsLoaded && apps.count === 0
                     && page.manager.failure.length === 0
            //% "No apps use push notifications"
            text: qsTrId("settings-quelmar-la-no_apps")
            //% "Apps that support UnifiedPush appear here once they register."
            hintText: qsTrId("settings-quelmar-la-no_apps_hint")
        }

        delegate: ListItem {
            id: row
            objectName: "app_" + model.token
            property string token: model.token
            property bool removing: !!model.removalPending
            contentHeight: Math.max(texts.height, icon.height) + 2 * Theme.paddingMedium
            // A removal under way has nothing left to offer.
            menu: removing ? null : removeMenu
            Component {
                id: removeMenu
                ContextMenu {
                    MenuItem {
                        objectName: "removeMenu"
                        //% "Remove"
                        text: qsTrId("settings-quelmar-me-remove")
                        onClicked: remorse.execute(row,
                                                   //% "Removing"
                                                   qsTrId("settings-quelmar-la-removing"),
                                                   function () { page.manager.removeRegistration(row.token) })
                    }
                }
            }
            RemorseItem { id: remorse; objectName: "remorse" }
            onClicked: pageStack.push(Qt.resolvedUrl("AppPage.qml"), {
                                          manager: page.manager, token: model.token })

            Image {
                id: icon
                objectName: "appIcon"
                x: Theme.horizontalPageMargin
                y: Theme.paddingMedium
                // No desktop entry, no icon: the texts take the place.
                width: source != "" ? Theme.iconSizeMedium : 0
                height: width
                sourceSize.width: width
                sourceSize.height: height
                fillMode: Image.PreserveAspectFit
                asynchronous: true
                opacity: row.removing ? 0.4 : 1.0
                source: page.iconSource(model.icon)
            }
            Column {
                id: texts
                x: icon.width > 0 ? icon.x + icon.width + Theme.paddingLarge : Theme.horizontalPageMargin
                y: Theme.paddingMedium
                width: parent.width - x - Theme.horizontalPageMargin
                Label {
                    objectName: "appTitle"
                    width: parent.width
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                    color: row.removing ? Theme.secondaryColor
                           : row.highlighted ? Theme.highlightColor : Theme.primaryColor
                    text: page.title(model)
                }
                Label {
                    objectName: "appSubtitle"
                    width: parent.width
                    visible: text.length > 0
                    elide: Text.ElideMiddle
                    textFormat: Text.PlainText
                    color: Theme.secondaryColor
                    font.pixelSize: Theme.fontSizeExtraSmall
                    text: page.subtitle(model)
                }
                Label {
                    objectName: "appDetails"
                    width: parent.width
                    wrapMode: Text.Wrap
                    color: Theme.secondaryHighlightColor
                    font.pixelSize: Theme.fontSizeExtraSmall
                    text: {
                        if (row.removing)
                            //% "Being removed: the push server is told once it can be reached"
                            return qsTrId("settings-quelmar-la-being_removed")
                        var parts = [
                            model.available
                            //% "The phone starts it for a push"
                            ? qsTrId("settings-quelmar-la-startable")
                            //% "Gets pushes only while it runs"
                            : qsTrId("settings-quelmar-la-not_startable"),
                            //% "%1 kept, %2 in all"
                            qsTrId("settings-quelmar-la-pushes_kept")
                                .arg(Format.number(model.messages, Qt.locale()))
                                .arg(Format.number(model.messagesTotal, Qt.locale()))
                        ]
                        var age = page.ageText(model.lastReceived)
                        if (age.length > 0) parts.push(age)
                        return parts.join(" · ")
                    }
                }
            }
        }
    }
}
