import QtQuick 2.6
import "."

Item {
    id: busy
    property bool running
    property int size: BusyIndicatorSize.Medium
    width: size === BusyIndicatorSize.Large ? 128 : (size === BusyIndicatorSize.Small ? 48 : 64)
    height: width
    visible: running
    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: "transparent"
        border.color: Theme.highlightColor
        border.width: Math.max(3, busy.width / 16)
    }
}
