import QtQuick 2.6
import "."

Item {
    id: placeholder
    property bool enabled
    property string text
    property string hintText
    visible: enabled
    anchors.fill: parent
    Column {
        anchors.centerIn: parent
        width: parent.width - 2 * Theme.horizontalPageMargin
        spacing: Theme.paddingMedium
        Text { width: parent.width; wrapMode: Text.Wrap; horizontalAlignment: Text.AlignHCenter
               text: placeholder.text; color: Theme.highlightColor; font.pixelSize: Theme.fontSizeLarge }
        Text { width: parent.width; wrapMode: Text.Wrap; horizontalAlignment: Text.AlignHCenter
               text: placeholder.hintText; color: Theme.secondaryHighlightColor; font.pixelSize: Theme.fontSizeMedium }
    }
}
