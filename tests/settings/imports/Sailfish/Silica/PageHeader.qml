import QtQuick 2.6
import "."

Item {
    property string title
    property string description
    width: parent ? parent.width : 540
    height: Theme.itemSizeLarge + (description ? Theme.fontSizeSmall : 0)
    Text {
        id: titleText
        anchors { right: parent.right; rightMargin: Theme.horizontalPageMargin; left: parent.left
                  leftMargin: Theme.horizontalPageMargin; top: parent.top; topMargin: Theme.paddingLarge + Theme.paddingSmall }
        horizontalAlignment: Text.AlignRight
        text: parent.title
        color: Theme.highlightColor
        font.pixelSize: Theme.fontSizeLarge
        elide: Text.ElideRight
    }
    Text {
        anchors { right: titleText.right; top: titleText.bottom }
        text: parent.description
        color: Theme.secondaryHighlightColor
        font.pixelSize: Theme.fontSizeSmall
    }
}
