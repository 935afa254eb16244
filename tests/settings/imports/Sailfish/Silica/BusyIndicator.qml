// As in Silica, a stopped indicator only fades out: it keeps its place (in a Column, its band)
// unless the page makes `visible` follow `running`.
import QtQuick 2.6
import "."

Item {
    id: busy
    property bool running
    property int size: BusyIndicatorSize.Medium
    width: Math.round((size === BusyIndicatorSize.Large ? 128 : (size === BusyIndicatorSize.Small ? 48 : 64)) * Theme.pixelRatio)
    height: width
    opacity: running ? 1.0 : 0.0
    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: "transparent"
        border.color: Theme.highlightColor
        border.width: Math.max(3, busy.width / 16)
    }
}
