import QtQuick 2.6
import "."

Text {
    x: Theme.horizontalPageMargin
    width: (parent ? parent.width : 540) - 2 * Theme.horizontalPageMargin
    height: Theme.itemSizeExtraSmall
    verticalAlignment: Text.AlignBottom
    horizontalAlignment: Text.AlignRight
    color: Theme.highlightColor
    font.pixelSize: Theme.fontSizeSmall
}
