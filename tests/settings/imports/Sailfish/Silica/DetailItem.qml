import QtQuick 2.6
import "."

Item {
    id: detail
    property string label
    property string value
    width: parent ? parent.width : 540
    height: Math.max(labelText.height, valueText.height) + 2 * Theme.paddingSmall
    Text {
        id: labelText
        x: Theme.horizontalPageMargin
        y: Theme.paddingSmall
        width: detail.width / 2 - Theme.horizontalPageMargin - Theme.paddingSmall
        horizontalAlignment: Text.AlignRight
        wrapMode: Text.Wrap
        text: detail.label
        color: Theme.secondaryHighlightColor
        font.pixelSize: Theme.fontSizeSmall
    }
    Text {
        id: valueText
        x: detail.width / 2 + Theme.paddingSmall
        y: Theme.paddingSmall
        width: detail.width / 2 - Theme.horizontalPageMargin - Theme.paddingSmall
        wrapMode: Text.Wrap
        text: detail.value
        color: Theme.highlightColor
        font.pixelSize: Theme.fontSizeSmall
    }
}
