import QtQuick 2.6
import "."

Item {
    id: item
    property bool highlighted: mouse.pressed
    default property alias content: area.data
    signal clicked()
    width: parent ? parent.width : 540
    height: Theme.itemSizeSmall
    Rectangle { anchors.fill: parent; color: item.highlighted ? Theme.highlightBackgroundColor : "transparent" }
    Item { id: area; anchors.fill: parent }
    MouseArea { id: mouse; anchors.fill: parent; enabled: item.enabled; onClicked: item.clicked() }
}
