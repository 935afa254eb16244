// As in Silica: an empty field shows its placeholderText, which defaults to its label; the label
// below the line shows only once the field has text.
import QtQuick 2.6
import "."

Item {
    id: field
    property alias text: input.text
    property string label
    property string placeholderText: label
    property alias echoMode: input.echoMode
    property alias readOnly: input.readOnly
    property int inputMethodHints
    property bool errorHighlight
    width: parent ? parent.width : 540
    height: input.height + labelText.height + 3 * Theme.paddingSmall
    opacity: enabled ? 1.0 : 0.5
    TextInput {
        id: input
        x: Theme.horizontalPageMargin
        y: Theme.paddingSmall
        width: field.width - 2 * Theme.horizontalPageMargin
        color: field.errorHighlight ? Theme.errorColor : Theme.primaryColor
        font.pixelSize: Theme.fontSizeMedium
        enabled: field.enabled
        clip: true
        Text {
            anchors.fill: parent
            visible: input.text.length === 0
            text: field.placeholderText
            color: Theme.secondaryColor
            font.pixelSize: Theme.fontSizeMedium
        }
    }
    Rectangle {
        anchors { left: input.left; right: input.right; top: input.bottom; topMargin: 2 }
        height: 1
        color: field.errorHighlight ? Theme.errorColor : Theme.secondaryColor
    }
    Text {
        id: labelText
        anchors { left: input.left; top: input.bottom; topMargin: Theme.paddingSmall }
        visible: input.text.length > 0
        text: field.label
        color: Theme.secondaryHighlightColor
        font.pixelSize: Theme.fontSizeExtraSmall
    }
}
