import QtQuick 2.6
import "."

Rectangle {
    id: button
    property string text
    property bool down: mouse.pressed
    signal clicked()
    width: Math.max(label.implicitWidth + 2 * Theme.paddingLarge, 260 * Theme.pixelRatio)
    height: Theme.itemSizeExtraSmall
    radius: height / 2
    color: down ? Theme.highlightBackgroundColor : Theme.rgba(Theme.primaryColor, 0.15)
    opacity: enabled ? 1.0 : 0.4
    Text {
        id: label
        anchors.centerIn: parent
        text: button.text
        color: button.down ? Theme.highlightColor : Theme.primaryColor
        font.pixelSize: Theme.fontSizeMedium
    }
    MouseArea { id: mouse; anchors.fill: parent; enabled: button.enabled; onClicked: button.clicked() }
}
