import QtQuick 2.6
import "."

Item {
    id: sw
    property string text
    property string description
    property bool checked
    property bool automaticCheck: true
    property bool busy
    signal clicked()
    width: parent ? parent.width : 540
    height: Math.max(Theme.itemSizeSmall, col.height + 2 * Theme.paddingMedium)
    opacity: enabled ? 1.0 : 0.5
    Rectangle {
        id: box
        x: Theme.horizontalPageMargin
        anchors.verticalCenter: col.verticalCenter
        width: 32 * Theme.pixelRatio; height: width; radius: width / 2
        color: sw.checked ? Theme.highlightColor : "transparent"
        border.color: Theme.primaryColor
        border.width: 2 * Theme.pixelRatio
    }
    Column {
        id: col
        x: box.x + box.width + Theme.paddingLarge
        y: Theme.paddingMedium
        width: sw.width - x - Theme.horizontalPageMargin
        Text { width: parent.width; wrapMode: Text.Wrap; text: sw.text; color: Theme.primaryColor; font.pixelSize: Theme.fontSizeMedium }
        Text { width: parent.width; wrapMode: Text.Wrap; text: sw.description; visible: text.length > 0
               color: Theme.secondaryColor; font.pixelSize: Theme.fontSizeExtraSmall }
    }
    MouseArea {
        anchors.fill: parent
        enabled: sw.enabled
        onClicked: { if (sw.automaticCheck) sw.checked = !sw.checked; sw.clicked() }
    }
}
