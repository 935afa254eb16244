import QtQuick 2.6
import "."

Item {
    id: item
    property string text
    property color color: enabled ? Theme.primaryColor : Theme.secondaryColor
    signal clicked()
    width: parent ? parent.width : 540
    height: visible ? Theme.itemSizeExtraSmall : 0
    Text {
        anchors.centerIn: parent
        text: item.text
        color: item.color
        font.pixelSize: Theme.fontSizeMedium
    }
    MouseArea { anchors.fill: parent; enabled: item.enabled; onClicked: item.clicked() }
}
